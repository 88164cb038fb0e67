/*
 * Plays the server's side of a scripted dialogue in memory. Builder calls append steps to a
 * TransportScript, and factory() makes transports that share it. Reads draw on the current Send or
 * Close step, written lines are matched against Expect steps, and startTLS() uses up a StartTLS
 * step; all of them advance the same cursor, next_, under the script's mutex. The builders take no
 * lock, so finish the script before a transport runs.
 */
#include "support/ScriptedTransport.h"

#include "foundation/PDStringExtensions.h"

namespace testsupport {

class ScriptedTransport : public PDTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<TransportScript> script) : script_(std::move(script)) {}

    bool connect(const std::string&, int, bool) override
    {
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }

    // Answers at once from the current step and ignores the time limit, so a client that waits out
    // of turn gets its timeout without delay. Close counts as readable because receive() has to be
    // called to report the end of the stream.
    Wait waitForData(long) override
    {
        std::lock_guard lock(script_->mutex_);
        if (!open_)
            return Wait::Failed;
        const auto& steps = script_->steps_;
        if (script_->next_ < steps.size()) {
            auto kind = steps[script_->next_].kind;
            if (kind == TransportScript::Step::Send || kind == TransportScript::Step::Close)
                return Wait::Readable;
        }
        return Wait::TimedOut; // the server waits for the client
    }

    long receive(char* buffer, std::size_t length) override
    {
        std::lock_guard lock(script_->mutex_);
        auto& s = *script_;
        if (length == 0 || s.next_ >= s.steps_.size())
            return kNothingYet;
        const auto& step = s.steps_[s.next_];
        if (step.kind == TransportScript::Step::Close) {
            ++s.next_;
            return 0;
        }
        if (step.kind != TransportScript::Step::Send)
            return kNothingYet;
        // One byte per call, however large the buffer. For "+OK\r\n" that takes five calls, with
        // sentBytes_ going 1, 2, 3, 4 and back to 0 as the step ends.
        buffer[0] = step.text[s.sentBytes_++];
        if (s.sentBytes_ == step.text.size()) {
            s.sentBytes_ = 0;
            ++s.next_;
        }
        return 1;
    }

    bool send(std::string_view bytes) override
    {
        std::lock_guard lock(script_->mutex_);
        auto& s = *script_;
        for (char c : bytes) {
            // Unfinished text stays in pendingLine_ between calls, so a line split over several
            // sends is checked once, when its '\n' arrives.
            s.pendingLine_ += c;
            if (c != '\n')
                continue;
            std::string line = s.pendingLine_;
            s.pendingLine_.clear();
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            s.received_.push_back(line);
            // A line out of turn leaves next_ where it is; a mismatched line below still uses up
            // its Expect step.
            if (s.next_ >= s.steps_.size() || s.steps_[s.next_].kind != TransportScript::Step::Expect) {
                s.fail("the client sent \"" + line + "\" out of turn");
                continue;
            }
            const std::string& prefix = s.steps_[s.next_].text;
            if (PDString::compareIgnoringCase(line.substr(0, prefix.size()), prefix) != 0)
                s.fail("expected a line beginning \"" + prefix + "\", got \"" + line + "\"");
            ++s.next_;
        }
        return true;
    }

    bool startTLS(const std::string& serverName, long) override
    {
        std::lock_guard lock(script_->mutex_);
        auto& s = *script_;
        s.tlsNames_.push_back(serverName);
        if (s.next_ >= s.steps_.size() || s.steps_[s.next_].kind != TransportScript::Step::StartTLS) {
            s.fail("the client started TLS out of turn");
            setError("no TLS here");
            open_ = false;
            return false;
        }
        const std::string refusal = s.steps_[s.next_++].text;
        if (!refusal.empty()) {
            setError(refusal);
            open_ = false;
            return false;
        }
        encrypted_ = true;
        return true;
    }

    bool isEncrypted() const override { return encrypted_; }
    bool isLoopback() const override { return script_->loopback_; }

private:
    std::shared_ptr<TransportScript> script_;
    bool open_ = false;
    bool encrypted_ = false;
};

TransportScript& TransportScript::send(const std::string& line)
{
    return sendRaw(line + "\r\n");
}

TransportScript& TransportScript::sendRaw(const std::string& bytes)
{
    // An empty Send step would not end: receive() would raise sentBytes_ to 1, past the size of 0
    // it is compared with.
    if (!bytes.empty())
        steps_.push_back({Step::Send, bytes});
    return *this;
}

TransportScript& TransportScript::expect(const std::string& prefix)
{
    steps_.push_back({Step::Expect, prefix});
    return *this;
}

TransportScript& TransportScript::startTLS(const std::string& refusal)
{
    steps_.push_back({Step::StartTLS, refusal});
    return *this;
}

TransportScript& TransportScript::close()
{
    steps_.push_back({Step::Close, {}});
    return *this;
}

TransportScript& TransportScript::loopback(bool flag)
{
    loopback_ = flag;
    return *this;
}

PDPortHandler::TransportFactory TransportScript::factory()
{
    // The script must already be owned by a shared_ptr. Transports from one factory share the
    // cursor, so a second connection carries on where the first stopped.
    auto self = shared_from_this();
    return [self] { return std::make_unique<ScriptedTransport>(self); };
}

// Called with mutex_ already held; locking it here would deadlock.
void TransportScript::fail(const std::string& what)
{
    if (failure_.empty())
        failure_ = what;
}

std::vector<std::string> TransportScript::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::string TransportScript::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

bool TransportScript::finished() const
{
    std::lock_guard lock(mutex_);
    return next_ == steps_.size();
}

std::vector<std::string> TransportScript::tlsNames() const
{
    std::lock_guard lock(mutex_);
    return tlsNames_;
}

} // namespace testsupport
