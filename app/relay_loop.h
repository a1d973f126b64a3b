#pragma once

// Moves packets from the source to the sink for the rest of the process's
// life, printing one flushed line per packet handed to the writer.
[[noreturn]] void RunRelayLoop();
