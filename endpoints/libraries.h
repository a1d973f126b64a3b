#pragma once

// Starts the media libraries and sets the process's log threshold to
// errors, so that our own notices and failures print but the libraries'
// warnings and information do not.
void InitLibraries();
