/*
 * Defines the two shared contexts, null until OpenInput and OpenOutput fill them.
 */
#include "endpoints/contexts.h"

AVFormatContext* inputContext = nullptr;
AVFormatContext* outputContext = nullptr;
