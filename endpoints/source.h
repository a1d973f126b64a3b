#pragma once

#include <string>

// Opens the source URL into inputContext with the RTSP transport forced to
// TCP and probes its streams. Returns the library's status (negative on
// failure); each failure is logged once here.
// Takes its own copy of the URL.
int OpenInput(std::string url);
