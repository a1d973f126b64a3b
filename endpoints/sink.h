#pragma once

#include <string>

// Creates the FLV sink on the URL in outputContext, one sink stream per
// source stream at the same index, and writes the header. On failure the
// half-made sink is freed, outputContext is null and the failing status is
// returned.
// Takes its own copy of the URL.
int OpenOutput(std::string url);
