// quarnel's stream loop, compiled in from tool/stream.cpp with the rest of
// the tool and the POSIX platform layer, alone or with two or three workers,
// on an input that arrives in arbitrary read sizes, may fail at an arbitrary
// byte, and an output that may fill up after an arbitrary number of bytes. The streams are
// stdio streams over callbacks, so no run forks or touches a file. The tool's
// messages are captured instead of printed.
//
// Checks: with no fault, enciphering gives the zero-padded input enciphered
// block by block and it deciphers back; deciphering gives the whole blocks
// deciphered and fails exactly when there are stray bytes. A read error writes
// the whole blocks before it and fails with "read error". A full output holds
// a prefix of the expected output and the run (or the final close) fails. The
// output of a run without an output fault is always a whole number of blocks.
#include <stdio.h>
#undef stderr
#define stderr tool_messages
static FILE *tool_messages;
#define main quarnel_main
#include "../tool/quarnel.cpp"
#include "../tool/password.cpp"
#include "../tool/stream.cpp"
#include "../tool/progress.cpp"
#include "../tool/messages.cpp"
#include "../tool/posix/terminal.cpp"
#include "../tool/posix/files.cpp"
#include "../tool/posix/command_line.cpp"
#include "../tool/posix/threads.cpp"
#include "../tool/posix/main.cpp"
#undef main
#undef stderr

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;


struct Source {
    const Bytes *data;
    std::size_t at;
    std::vector<std::size_t> sizes;  // read sizes, used in turn
    std::size_t turn;
    std::size_t error_at;  // the read that reaches this byte fails; SIZE_MAX for none
};

ssize_t source_read(void *cookie, char *buf, size_t size)
{
    Source *s = static_cast<Source *>(cookie);
    if (s->at == s->error_at) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, s->sizes[s->turn++ % s->sizes.size()]);
    n = std::min(n, s->data->size() - s->at);
    if (s->error_at != SIZE_MAX)
        n = std::min(n, s->error_at - s->at);
    std::copy(s->data->begin() + s->at, s->data->begin() + s->at + n, buf);
    s->at += n;
    return ssize_t(n);
}

struct Sink {
    std::string bytes;
    std::size_t room;  // a full device after this many bytes; SIZE_MAX for none
};

ssize_t sink_write(void *cookie, const char *buf, size_t size)
{
    Sink *s = static_cast<Sink *>(cookie);
    const std::size_t n = std::min(size, s->room - s->bytes.size());
    s->bytes.append(buf, n);
    if (n < size)
        errno = ENOSPC;
    return ssize_t(n);
}

Bytes by_core(const BlowfishContext *c, const Bytes &data, std::size_t length, int encrypt)
{
    Bytes out((length + 7) / 8 * 8);
    if (length != 0)
        CHECK(Blowfish_cipher_data(c, out.data(), data.data(), uint32_t(length), encrypt) == out.data());
    return out;
}

bool begins(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    FuzzedDataProvider fdp(bytes, size);
    const int encrypt = fdp.ConsumeBool();
    // Mostly short inputs; one run in eight spans up to three of the tool's
    // chunks, and one in sixteen up to nine, past the four before the workers
    // start and through the ring of two workers (six chunks).
    const int span = fdp.ConsumeIntegralInRange(0, 15);
    const std::size_t length = span > 1   ? fdp.ConsumeIntegralInRange<std::size_t>(0, 300)
                               : span == 1 ? fdp.ConsumeIntegralInRange<std::size_t>(0, 3 * kChunk + 17)
                                           : fdp.ConsumeIntegralInRange<std::size_t>(0, 9 * kChunk + 17);
    const unsigned workers = fdp.ConsumeIntegralInRange(1, 3);
    Source source{nullptr, 0, {}, 0, SIZE_MAX};
    for (int i = fdp.ConsumeIntegralInRange(1, 6); i > 0; --i)
        source.sizes.push_back(fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<std::size_t>(1, 17)
                                                 : fdp.ConsumeIntegralInRange<std::size_t>(1, 2 * kChunk));
    if (fdp.ConsumeIntegralInRange(0, 3) == 0)
        source.error_at = fdp.ConsumeIntegralInRange<std::size_t>(0, length);
    Sink sink{{}, SIZE_MAX};
    if (fdp.ConsumeIntegralInRange(0, 3) == 0)
        sink.room = fdp.ConsumeIntegralInRange<std::size_t>(0, length + 8);
    std::string password = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange(1, 56));
    if (password.empty())
        password = "p";

    // The input: the remaining bytes, stretched to the length without repeating.
    const Bytes rest = fdp.ConsumeRemainingBytes<unsigned char>();
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<unsigned char>((rest.empty() ? 0 : rest[i % rest.size()]) ^ (i / 251));
    source.data = &data;

    BlowfishContext *c = InitializeBlowfish(reinterpret_cast<const unsigned char *>(password.data()),
                                            int16_t(password.size()));
    CHECK(c != NULL);
    FILE *in = fopencookie(&source, "r", {source_read, NULL, NULL, NULL});
    FILE *out = fopencookie(&sink, "w", {NULL, sink_write, NULL, NULL});
    char *messages = NULL;
    size_t messages_size = 0;
    tool_messages = open_memstream(&messages, &messages_size);
    CHECK(in && out && tool_messages);

    Output output = {out, false};
    int status = transform_stream(c, in, &output, encrypt, NULL, workers);
    const bool close_failed = fclose(out) != 0;
    fclose(in);
    fclose(tool_messages);
    const std::string said(messages, messages_size);
    free(messages);

    // What the run should have written: all of it, or the whole blocks before a fault.
    const bool read_fault = source.error_at != SIZE_MAX;
    std::size_t used = read_fault ? source.error_at : length;
    if (read_fault || !encrypt)
        used -= used % 8;
    const Bytes expected = by_core(c, data, used, encrypt);
    const std::string want(expected.begin(), expected.end());

    // What it should have said without an output fault.
    std::string fault;
    if (read_fault)
        fault = "quarnel: read error: " + std::string(strerror(EIO)) + "\n";
    else if (!encrypt && length % 8 != 0)
        fault = "quarnel: input is not a whole number of 8-byte blocks\n";

    if (sink.room < want.size()) {
        // A full output: a prefix of the blocks, and a failure from the loop
        // (a write error, or the input's own fault if the output was still
        // buffered) or from the final close.
        CHECK(sink.bytes.size() <= sink.room && want.compare(0, sink.bytes.size(), sink.bytes) == 0);
        if (status == 0)
            CHECK(close_failed && said.empty());
        else
            CHECK(status == 1 && (said == fault || (begins(said, "quarnel: write error: ") &&
                                                    said.find('\n') == said.size() - 1)));
    } else {
        CHECK(!close_failed);
        CHECK(sink.bytes.size() % 8 == 0);
        CHECK(sink.bytes == want);
        CHECK(said == fault);
        CHECK(status == (fault.empty() ? 0 : 1));
        if (encrypt && !read_fault) {
            Bytes padded = data;
            padded.resize(sink.bytes.size(), 0);
            const Bytes cipher(sink.bytes.begin(), sink.bytes.end());
            CHECK(by_core(c, cipher, cipher.size(), 0) == padded);
        }
    }
    FinishBlowfish(c);
    return 0;
}
