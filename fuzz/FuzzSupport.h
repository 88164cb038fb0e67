// Set-up shared by the fuzz targets: a private home and temporary directory, so defaults
// and attachments never touch the user's files, and logging switched off, so the warnings
// that bad input is meant to produce cost nothing.
#pragma once

#include "foundation/PDLog.h"
#include "foundation/PDTransport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace fuzzsupport {

// The scratch directory, made on first call and kept for the life of the process.
inline const std::string& scratchDirectory()
{
    static const std::string path = [] {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = base + "/pellwin-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"})
            ::setenv(name, pattern.c_str(), 1);
        auto quiet = std::make_shared<PDLogCenter>();
        quiet->setLoggingEnabled(false);
        PDLogCenter::setDefaultCenter(quiet);
        return pattern;
    }();
    return path;
}

// A server that says the fuzzer's bytes, a few at a time, whatever it is sent, then closes:
// a session runs to its end at once, with every way a reply can be cut tried over time.
class ReplayTransport : public PDTransport {
public:
    explicit ReplayTransport(std::string bytes) : bytes_(std::move(bytes)) {}
    bool connect(const std::string&, int, bool) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    Wait waitForData(long) override { return open_ ? Wait::Readable : Wait::Failed; }
    long receive(char* buffer, std::size_t length) override
    {
        // The chunk length comes from the data too, so that cuts move with the input.
        const std::size_t left = bytes_.size() - next_;
        if (left == 0)
            return 0;
        const std::size_t chunk = std::min({length, left, std::size_t(1) + (next_ * 7 + left) % 61});
        std::memcpy(buffer, bytes_.data() + next_, chunk);
        next_ += chunk;
        return static_cast<long>(chunk);
    }
    bool send(std::string_view) override { return open_; }
    bool startTLS(const std::string&, long) override
    {
        setError("no TLS here");
        open_ = false;
        return false;
    }
    bool isEncrypted() const override { return false; }
    bool isLoopback() const override { return true; }

private:
    std::string bytes_;
    std::size_t next_ = 0;
    bool open_ = false;
};

} // namespace fuzzsupport
