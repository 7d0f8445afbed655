#pragma once
// Messages of the render and export commands, and the range refusals that
// every offline render (analysis and freeze too) shares.

namespace quenlar::engine::offline_msg {

inline constexpr const char* kRenderOfflineRequires =
    "renderOffline requires outPath: string, startSample: integer, lengthSamples: positive integer.";
inline constexpr const char* kRenderOfflineSampleRateType = "renderOffline sampleRate must be a number.";
inline constexpr const char* kOfflineRatePrefix = "render.offline writes at the session rate (";
inline constexpr const char* kOfflineRateSuffix = " Hz) and does not resample; use render.export to change rate.";
inline constexpr const char* kCannotOpenOutput = "Cannot open output file for writing: ";
inline constexpr const char* kCannotCreateWav = "Cannot create WAV writer.";
inline constexpr const char* kWavWriteFailed = "WAV write failed mid-render.";
inline constexpr const char* kWavFinishFailed = "WAV write failed while completing the file.";

// A plugin that stopped working during a job: the prefix, where it is, then the suffix.
inline constexpr const char* kPluginFailedPrefix = "A plugin failed during the job: ";
inline constexpr const char* kPluginFailedSuffix = ". Nothing was written; check the plugin, then run plugins.scan.";

inline constexpr const char* kCannotOpenExport = "Cannot open export file: ";
inline constexpr const char* kCannotCreateExportWriter = "Cannot create export writer.";
inline constexpr const char* kExportWriteFailed = "Export write failed mid-render.";
inline constexpr const char* kExportVerifyFailed = "Export verification failed; file discarded.";
inline constexpr const char* kAtomicReplaceFailed = "Atomic replace failed.";
// A stem export whose renames failed and whose earlier files could not all be
// put back: followed by where each of them is now.
inline constexpr const char* kStemUndoFailedPrefix =
    "Atomic replace failed, and an earlier file could not be put back under its name; it is now at ";

// A stem export refused because its renames' journal cannot be kept: followed
// by the journal folder.
inline constexpr const char* kStemJournalUnusable =
    "Cannot keep the journal that lets a later start put right a stem export cut short, in ";

// A stem export given up because another engine kept replacing files in the
// same folder all the while it waited: followed by the folder.
inline constexpr const char* kStemFolderBusy = "Another engine is replacing files in this folder; nothing was replaced, in ";

// An MP3 export refused because the journal of its temporary files cannot be
// kept: followed by the journal folder.
inline constexpr const char* kExportJournalUnusable =
    "Cannot keep the journal that lets a later start remove what an export cut short left, in ";

// An MP3 export whose intermediate 16-bit WAV (which lame reads) would pass
// the process's file-size limit: the prefix, the WAV's size in bytes, the
// middle, the limit in bytes, the suffix, then the export's path.
inline constexpr const char* kMp3WavOverLimitPrefix = "MP3 export writes its audio first as a 16-bit WAV of ";
inline constexpr const char* kMp3WavOverLimitMiddle = " bytes, past the process's file-size limit (ulimit -f) of ";
inline constexpr const char* kMp3WavOverLimitSuffix = " bytes: ";

inline constexpr const char* kRenderExportRequires = "renderExport requires outPath: string.";
inline constexpr const char* kRenderExportTypes =
    "renderExport requires format: string, bitDepth: integer, sampleRate: number, dither: boolean, "
    "startSample: integer, lengthSamples: integer, bitrateKbps: integer when present.";
inline constexpr const char* kFormatValues = "format must be \"wav\", \"aiff\" or \"mp3\".";
inline constexpr const char* kBitDepthValues = "bitDepth must be 16, 24 or 32.";
inline constexpr const char* kAiffBitDepth = "AIFF supports 16 or 24 bit only.";
inline constexpr const char* kSampleRateRange = "sampleRate must be within 8000..192000.";
inline constexpr const char* kNothingToExport = "Nothing to export: the session is empty in this range.";
inline constexpr const char* kBitrateValues = "bitrateKbps must be 128, 192, 256 or 320.";
// The install hint is the platform's own package manager.
#if defined(__APPLE__)
inline constexpr const char* kNoLame =
    "MP3 export needs the LAME encoder. Install it (e.g. `brew install lame`) or set QUENLAR_LAME_PATH to the "
    "lame binary.";
#else
inline constexpr const char* kNoLame =
    "MP3 export needs the LAME encoder. Install it (e.g. `apt-get install lame`) or set QUENLAR_LAME_PATH to the "
    "lame binary.";
#endif
inline constexpr const char* kLameFailedPrefix = "LAME encoding failed (exit ";
inline constexpr const char* kExportStemsRequires = "exportStems requires outDir: string.";
inline constexpr const char* kExportStemsTypes =
    "exportStems requires format: string, bitDepth: integer, sampleRate: number, dither: boolean, "
    "startSample: integer, lengthSamples: integer when present.";
inline constexpr const char* kStemFormatValues = "format must be wav or aiff.";
inline constexpr const char* kStemSampleRate = "sampleRate must be a finite rate above 0 and at most 192000.";
inline constexpr const char* kNoTracksToExport = "No tracks to export.";
inline constexpr const char* kRangeTooLong = "Range too long to render: at most 2147483647 samples at a time.";
inline constexpr const char* kRangeOutsideTimeline =
    "Range outside the timeline: it must start within -2305843009213693952..2305843009213693952.";
inline constexpr const char* kMp3VerifyFailed = "MP3 verification failed; file discarded.";

} // namespace quenlar::engine::offline_msg
