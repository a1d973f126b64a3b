/*
 * Renders a snapshot as Prometheus text and puts such text on disk through a temporary file and a
 * rename. FormatMetrics builds the whole text in memory from Header and Sample, and ReplaceFile
 * writes whatever text it is given. Nothing is remembered between calls, so each snapshot must
 * bring the full totals.
 */
#include "supervisor/metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FormatMetrics writes a sample for each of these; a snapshot state spelled in another way would
// leave them all at 0.
const char* const kStates[] = {"starting", "relaying", "backing_off", "stopped"};

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void Header(std::string& text, const char* name, const char* type, const char* help)
{
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
}

// One sample: the snapshot's label first, then the sample's own, if any.
void Sample(std::string& text, const MetricsSnapshot& snapshot, const char* name, const std::string& labels,
            const std::string& value)
{
    // The comma belongs only between two labels: site="a" and state="stopped" become
    // {site="a",state="stopped"}. With neither, the braces go as well.
    const std::string all = snapshot.label.empty() || labels.empty() ? snapshot.label + labels
                                                                      : snapshot.label + "," + labels;
    text += std::string(name) + (all.empty() ? "" : "{" + all + "}") + " " + value + "\n";
}

}  // namespace

std::string FormatMetrics(const MetricsSnapshot& snapshot)
{
    std::string text;
    Header(text, "feedrelay_packets_written_total", "counter", "Packets the relay reported written to the RTMP server.");
    Sample(text, snapshot, "feedrelay_packets_written_total", "", std::to_string(snapshot.written));
    Header(text, "feedrelay_packets_failed_total", "counter", "Packets the relay reported failed to write.");
    Sample(text, snapshot, "feedrelay_packets_failed_total", "", std::to_string(snapshot.failed));
    Header(text, "feedrelay_packets_skipped_total", "counter",
           "Packets of a stream the relay does not write (ret = -95), such as a camera's metadata track.");
    Sample(text, snapshot, "feedrelay_packets_skipped_total", "", std::to_string(snapshot.skipped));
    Header(text, "feedrelay_restarts_total", "counter", "Relay restarts by reason.");
    // The index is cast to the enum, so RestartReason must stay numbered from 0 without gaps and
    // kRestartReasons must grow with it. A reason not yet seen is still written, with 0.
    for (int i = 0; i < kRestartReasons; ++i) {
        Sample(text, snapshot, "feedrelay_restarts_total",
               std::string("reason=\"") + ReasonLabel(static_cast<RestartReason>(i)) + "\"",
               std::to_string(snapshot.restarts[i]));
    }
    Header(text, "feedrelay_state", "gauge", "1 for the supervisor's current state, 0 for the others.");
    for (const char* state : kStates) {
        Sample(text, snapshot, "feedrelay_state", std::string("state=\"") + state + "\"",
               std::string(state) == snapshot.state ? "1" : "0");
    }
    Header(text, "feedrelay_seconds_since_last_success", "gauge",
           "Seconds since the last packet written (since the supervisor started, before the first).");
    Sample(text, snapshot, "feedrelay_seconds_since_last_success", "", Number(snapshot.secondsSinceSuccess));
    Header(text, "feedrelay_relay_start_time_seconds", "gauge",
           "Start time of the running relay since the Unix epoch; 0 while none runs.");
    Sample(text, snapshot, "feedrelay_relay_start_time_seconds", "", Number(snapshot.relayStartTime));
    return text;
}

int ReplaceFile(const std::string& path, const std::string& text)
{
    // Not ending in .prom: the textfile collector skips the half-written file.
    // A name of its own each time: two writers never share one.
    std::string temporary = path + ".tmp.XXXXXX";
    // mkostemp puts the real name in place of the six X's, and unlink and rename below use it.
    // Being beside path keeps both names in one directory, as rename cannot cross file systems.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // mkostemp creates the file with mode 0600. This comes before the rename, so that a reader
    // under another account can open the new file from the first moment.
    if (fchmod(fd, 0644) != 0) {
        // Saved first, because close and unlink may change errno.
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return error;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            close(fd);
            unlink(temporary.c_str());
            return error;
        }
        // A write may take only a part; the next one goes on from there.
        done += static_cast<size_t>(written);
    }
    // close can still report a failed write; stopping here leaves the old file in place.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return error;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return error;
    }
    return 0;
}
