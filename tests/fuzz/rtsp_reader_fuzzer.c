/*
 * libFuzzer target: the RTSP demuxer's reading of its TCP connection (the
 * patched FFmpeg's buffer, '$' frames, replies and server requests), fed
 * random byte streams through a fake connection: a URLProtocol of its own
 * that hands out the input in pieces of 1 byte and up, and takes whatever
 * is written.
 *
 * The input's first byte picks how it is read: bit 0, the state (streaming
 * or not); bit 1, also reading replies that skip '$' frames themselves;
 * bit 2, the tunnelled control mode (answers are written base64-coded);
 * bits 3-7, with the second byte, seed the pieces' sizes.
 *
 * Each input is read twice, in those pieces and one byte at a time; the
 * second reads as unpatched FFmpeg does (one byte never fills the buffer
 * past what was asked for), so the two runs must give the same results,
 * packets, replies and written answers.
 */
#include <stdint.h>
#include <string.h>

#include "config.h"
#include "libavformat/avformat.h"
#include "libavformat/rtsp.h"
#include "libavformat/url.h"
#include "libavutil/mem.h"

typedef struct FakeConnection {
    const uint8_t *data;
    size_t size, pos;
    uint32_t seed;
    int one_byte;
    uint64_t hash; /* of what the reading code gave and wrote */
} FakeConnection;

static void add(FakeConnection *c, const void *data, size_t size)
{
    const uint8_t *p = data;

    while (size--)
        c->hash = (c->hash ^ *p++) * 0x100000001b3ull;
}

static int fake_read(URLContext *h, unsigned char *buf, int size)
{
    FakeConnection *c = h->priv_data;
    size_t n;

    if (c->pos >= c->size)
        return AVERROR_EOF;
    if (c->one_byte) {
        buf[0] = c->data[c->pos++];
        return 1;
    }
    c->seed = c->seed * 1103515245u + 12345u;
    /* mostly small pieces, now and then a large one */
    n = (c->seed >> 16) & 0x7 ? 1 + (c->seed >> 20) % 16 : 1 + (c->seed >> 12) % 70000;
    if (n > (size_t)size)
        n = size;
    if (n > c->size - c->pos)
        n = c->size - c->pos;
    memcpy(buf, c->data + c->pos, n);
    c->pos += n;
    return n;
}

static int fake_write(URLContext *h, const unsigned char *buf, int size)
{
    add(h->priv_data, buf, size);
    return size;
}

static const URLProtocol fake_protocol = {
    .name      = "fake",
    .url_read  = fake_read,
    .url_write = fake_write,
};

static uint64_t read_all(const uint8_t *data, size_t size, int one_byte)
{
    FakeConnection connection = { 0 };
    URLContext *h;
    AVFormatContext *s;
    RTSPState *rt;
    RTSPStream streams[2] = { { 0 } }, *stream_list[2] = { &streams[0], &streams[1] };
    uint8_t *packet;
    int flags, i, ret;

    /* a Content-Length the data cannot fill fails at once */
    av_max_alloc(1 << 20);
    av_log_set_level(AV_LOG_QUIET);
    flags = data[0];
    connection.seed = (uint32_t)data[0] << 8 | data[1];
    connection.data = data + 2;
    connection.size = size - 2;
    connection.one_byte = one_byte;
    connection.hash = 0xcbf29ce484222325ull;

    s      = avformat_alloc_context();
    h      = av_mallocz(sizeof(*h));
    packet = av_malloc(10 * 8192);
    if (!s || !h || !packet)
        abort();
    rt = s->priv_data = av_mallocz(sizeof(RTSPState));
    if (!rt)
        abort();
    h->prot         = &fake_protocol;
    h->priv_data    = &connection;
    h->flags        = AVIO_FLAG_READ_WRITE;
    h->is_connected = 1;
    rt->rtsp_hd = rt->rtsp_hd_out = h;
    rt->state             = flags & 1 ? RTSP_STATE_STREAMING : RTSP_STATE_PAUSED;
    rt->control_transport = flags & 4 ? RTSP_MODE_TUNNEL : RTSP_MODE_PLAIN;
    rt->lower_transport   = RTSP_LOWER_TRANSPORT_TCP;
    rt->transport         = RTSP_TRANSPORT_RTP;
    for (i = 0; i < 2; i++) {
        streams[i].interleaved_min = 2 * i;
        streams[i].interleaved_max = 2 * i + 1;
        streams[i].stream_index    = i;
    }
    rt->rtsp_streams    = stream_list;
    rt->nb_rtsp_streams = 2;

    /* every call takes at least one byte, or fails at the end */
    for (i = 0; ; i++) {
        if (flags & 2 && i % 3 == 2) {
            RTSPMessageHeader reply;
            unsigned char *content = NULL;
            memset(&reply, 0, sizeof(reply));
            ret = ff_rtsp_read_reply(s, &reply, &content, 0, NULL);
            add(&connection, &ret, sizeof(ret));
            if (ret >= 0) {
                add(&connection, &reply, sizeof(reply));
                if (content)
                    add(&connection, content, reply.content_length);
            }
            av_freep(&content);
        } else {
            RTSPStream *st = NULL;
            ret = ff_rtsp_tcp_read_packet(s, &st, packet, 10 * 8192);
            if (ret > 0 && (st != &streams[0] && st != &streams[1]))
                abort();
            add(&connection, &ret, sizeof(ret));
            if (ret > 0) {
                add(&connection, &st->stream_index, sizeof(st->stream_index));
                add(&connection, packet, ret);
            }
        }
        if (ret < 0)
            break;
    }
    /* before the end of the input, only a refused allocation stops it */
    if (connection.pos < connection.size && ret != AVERROR(ENOMEM))
        abort();

    av_freep(&h);
    rt->rtsp_hd = rt->rtsp_hd_out = NULL;
    rt->rtsp_streams    = NULL;
    rt->nb_rtsp_streams = 0;
    ff_rtsp_close_connections(s);
    avformat_free_context(s);
    av_free(packet);
    return connection.hash;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    /* the pieces' sizes must not change what is read */
    if (read_all(data, size, 0) != read_all(data, size, 1))
        abort();
    return 0;
}
