#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts a pipe's bytes into lines. The rest after the last line break is kept
// until more comes, or until the caller decides the writer has finished it.
class LineSplitter {
public:
    // Appends each complete line in data, without its line break.
    void Feed(std::string_view data, std::vector<std::string>& lines);

    bool HasPartial() const { return !partial_.empty(); }

    // Hands out the unterminated rest as a line of its own; false if none.
    bool TakePartial(std::string& line);

private:
    // Hands out what of the rest is over the longest line.
    void Cut(std::vector<std::string>& lines);

    std::string partial_;
};
