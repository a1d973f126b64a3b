/*
 * Turns a run of failed attempts into a few full log lines and then periodic counts. Fault logs or
 * counts each attempt, Tick and Stopped emit the pending count, and Recovered ends the fault and
 * clears its identity. The caller passes the time in, and lines are appended to out.
 */
#include "supervisor/fault_log.h"

#include "supervisor/text.h"

bool FaultLog::InFull(const std::string& subject, const std::string& state) const
{
    return !inFault_ || subject != subject_ || state != state_ || inRow_ < kInFull;
}

void FaultLog::Fault(const std::string& subject, const std::string& state, const std::string& line,
                     const std::string& detail, Millis lastPacket, Millis now, std::vector<std::string>& out)
{
    // Decided before the fields below change, since InFull compares against the previous fault.
    const bool full = InFull(subject, state);
    if (subject != subject_ || state != state_) {
        // The pending count still belongs to the old subject and state, so it goes out before they
        // are replaced.
        FlushCount(now, out);
        subject_ = subject;
        state_ = state;
        inRow_ = 0;
    }
    if (!inFault_) {
        inFault_ = true;
        // Players lose the feed at its last packet, not when the fault is seen.
        awaySince_ = lastPacket >= 0 ? lastPacket : now;
        attempts_ = 0;
    }
    ++attempts_;
    detail_ = detail;
    if (inRow_ < kInFull) {
        ++inRow_;
    }
    if (full) {
        out.push_back(line);
        lastLogged_ = now;
        // Reached on the third full line of a run; the fourth attempt in a row is only counted.
        if (inRow_ == kInFull) {
            out.push_back("the same fault again is logged once a minute with its count");
        }
        return;
    }
    ++unlogged_;
}

void FaultLog::FlushCount(Millis now, std::vector<std::string>& out)
{
    if (unlogged_ == 0) {
        return;
    }
    const Millis span = now - lastLogged_;
    // A span of 59 to 65 seconds reads as "minute"; when Stopped comes after 20 seconds, the span
    // itself is printed.
    out.push_back(subject_ + " still " + state_ + ": " + GroupedNumber(unlogged_) +
                  (unlogged_ == 1 ? " attempt" : " attempts") + " in the last " +
                  (span >= kRepeatEvery - kSecond && span <= kRepeatEvery + 5 * kSecond ? "minute" : Duration(span)) +
                  (detail_.empty() ? "" : "; " + detail_));
    unlogged_ = 0;
    lastLogged_ = now;
}

void FaultLog::Tick(Millis now, std::vector<std::string>& out)
{
    if (inFault_ && unlogged_ > 0 && now - lastLogged_ >= kRepeatEvery) {
        FlushCount(now, out);
    }
}

void FaultLog::Stopped(Millis now, std::vector<std::string>& out)
{
    if (inFault_) {
        FlushCount(now, out);
    }
}

void FaultLog::Recovered(Millis now, std::vector<std::string>& out)
{
    if (!inFault_) {
        return;
    }
    FlushCount(now, out);
    out.push_back("feed back after " + Duration(now - awaySince_) + " away, " + GroupedNumber(attempts_) +
                  (attempts_ == 1 ? " restart" : " restarts"));
    inFault_ = false;
    subject_.clear();
    state_.clear();
    inRow_ = 0;
}
