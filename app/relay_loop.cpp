#include "app/relay_loop.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "transfer/read_packet.h"
#include "transfer/write_packet.h"

void RunRelayLoop()
{
    for (;;) {
        PacketHandle packet = ReadPacket();
        if (!packet) {
            // Once the source has gone, reads fail at once; without a pause
            // the loop would hold a whole core while relaying nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const int status = WritePacket(packet);
        if (status >= 0) {
            std::cout << "WritePacket Success!" << std::endl;
        } else {
            std::cout << "WritePacket failed! ret = " << status << std::endl;
        }
    }
}
