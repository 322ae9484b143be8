// receive_support.h -- helpers for the reception tests: standard output
// captured into a string, a scratch directory for button files, and builders
// for the device's receive records and packets.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device/device.h"
#include "net/server.h"
#include "receive/code_builder.h"
#include "receive/decoder.h"
#include "settings/settings.h"

namespace rx {

using Bytes = std::vector<std::uint8_t>;

// Sends file descriptor 1 into a temporary file. take() ends the capture
// before returning the text, so that assertion messages (which gtest also
// prints on standard output) are seen; resume() captures again.
class StdoutCapture {
public:
    StdoutCapture() : file_(std::tmpfile()) { resume(); }
    ~StdoutCapture()
    {
        stop();
        std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    void resume()
    {
        if (saved_ >= 0)
            return;
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }

    // Everything captured so far, after ending the capture.
    std::string take()
    {
        stop();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    void stop()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/qb_receive_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Names of the entries, sorted.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Receive records as the device sends them (words little-endian).
inline Bytes carrier(int ticks) { return {0x1F, std::uint8_t(ticks), std::uint8_t(ticks >> 8), 0, 0}; }
inline Bytes burst(int cycles) { return {0x20, std::uint8_t(cycles), std::uint8_t(cycles >> 8)}; }
inline Bytes space_words(int high, int low)
{
    return {0x21, std::uint8_t(high), std::uint8_t(high >> 8), std::uint8_t(low), std::uint8_t(low >> 8)};
}
// A space record whose decoded length is exactly the given microseconds.
inline Bytes space_us(std::int64_t microseconds)
{
    std::int64_t ticks = microseconds * 48;
    return space_words(int(ticks / 65535), int(ticks % 65535));
}
inline Bytes end_of_code() { return {0x24}; }

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One transfer: header byte, expectingBytes (payload size unless given),
// MCU top, payload, trailer.
inline Bytes packet(const Bytes& payload, int mcuTop = 0, int expecting = -1)
{
    int count = expecting < 0 ? int(payload.size()) : expecting;
    Bytes p{0x80, std::uint8_t(count), std::uint8_t(count >> 8), std::uint8_t(mcuTop), std::uint8_t(mcuTop >> 8)};
    p.insert(p.end(), payload.begin(), payload.end());
    p.push_back(0xEE);
    return p;
}

// Hands a transfer to the decoder from a heap block of exactly its size, so
// the address sanitizer catches any read past the transfer.
inline void decode_transfer(const Bytes& transfer)
{
    auto exact = std::make_unique<std::uint8_t[]>(transfer.size());
    std::copy(transfer.begin(), transfer.end(), exact.get());
    receive_decode(exact.get(), int(transfer.size()) - 1);
}

// A record stream cut into consistent packets of at most chunk payload bytes.
inline void decode_stream(const Bytes& stream, std::size_t chunk = 58)
{
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        std::size_t n = std::min(chunk, stream.size() - at);
        decode_transfer(packet(Bytes(stream.begin() + long(at), stream.begin() + long(at + n))));
    }
}

// Every test starts from the library's start-up state, also when several
// run in one process (ctest gives each its own).
class ReceiveTest : public testing::Test {
protected:
    void SetUp() override
    {
        codeBuilder = CodeBuilder{{}, 0, 1263, {}};
        receiveRing = ReceiveRing{};
        standaloneMode = 0;
        displayMode = 0;
        quietMode = 0;
        buttonName = nullptr;
        gapSize = 50000;
        recordClientCount = 0;
        deviceHandles = {};
    }
};

// Test names from the "name" field of a case table row.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& row) const
    {
        std::string n = row.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    }
};

}  // namespace rx
