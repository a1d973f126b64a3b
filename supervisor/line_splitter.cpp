#include "supervisor/line_splitter.h"

namespace {
// A writer that never ends its line must not make the rest grow without
// end; with its line break, a line of this length is one atomic pipe write.
constexpr size_t kLongestLine = 4095;
}

void LineSplitter::Cut(std::vector<std::string>& lines)
{
    while (partial_.size() > kLongestLine) {
        lines.push_back(partial_.substr(0, kLongestLine));
        partial_.erase(0, kLongestLine);
    }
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
        Cut(lines);
        lines.push_back(std::move(partial_));
        partial_.clear();
        data.remove_prefix(end + 1);
    }
    Cut(lines);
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
