#pragma once
// What quenlar-audio-check's child does with the file on its standard input,
// one function per kind of request (DecodeCheckServer), each answering the
// line the engine reads. The file is opened as the engine would open it
// (AudioFileDecoder, in this process: the child is the one that may die).
// A file no decoder takes is answered "unreadable".

#include "engine/assets/DecodeCheckServer.h"

#include <string>

namespace quenlar::engine {

// Any request: kCheck decodes every frame; kMeasure measures the file (its
// channels, own rate, length and sample range); kMeasureHeader only opens it
// (its length given as -1); kDecode decodes it to the request's rate and
// writes it to the request's output, laid out as an asset cache file;
// kDecodeToPipe decodes it into memory and sends it down the request's output,
// a pipe (DecodedSamplePipe), which no file-size limit bounds.
std::string serveCheckerRequest(const DecodeCheckRequest& request);

} // namespace quenlar::engine
