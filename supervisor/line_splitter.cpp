#include "supervisor/line_splitter.h"

namespace {
// A writer that never ends its line must not make the rest grow without end.
constexpr size_t kLongestLine = 4096;
}

void LineSplitter::Feed(std::string_view data, std::vector<std::string>& lines)
{
    while (!data.empty()) {
        const size_t end = data.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(data);
            break;
        }
        partial_.append(data.substr(0, end));
        lines.push_back(std::move(partial_));
        partial_.clear();
        data.remove_prefix(end + 1);
    }
    while (partial_.size() > kLongestLine) {
        lines.push_back(partial_.substr(0, kLongestLine));
        partial_.erase(0, kLongestLine);
    }
}

bool LineSplitter::TakePartial(std::string& line)
{
    if (partial_.empty()) {
        return false;
    }
    line = std::move(partial_);
    partial_.clear();
    return true;
}
