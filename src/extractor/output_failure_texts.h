// The failure texts of writing the output files, as the user reads them (the
// window translates each; the page's contract test lists them,
// main/core/native_texts). Patterns have "{}" holes (base/text_pattern.h).
#pragma once

#include <string_view>

namespace zarvin::failure_text {

// The first output failure of a run: its verb, the file's display name and
// the reason (the system's text or one of the reasons below).
inline constexpr std::string_view kOutput =
    "Could not {} for \"{}\": {} \u2014 check free disk space and permissions";
inline constexpr std::string_view kCreateOutputDirectory = "create output directory";
inline constexpr std::string_view kCreateOutputFile = "create output file";
inline constexpr std::string_view kWriteOutputFile = "write output file";
inline constexpr std::string_view kFlushOutputFile = "flush output file";
inline constexpr std::string_view kFinalizeOutputFile = "finalize output file";
inline constexpr std::string_view kOutputVerbs[] = {kCreateOutputDirectory, kCreateOutputFile,
                                                    kWriteOutputFile, kFlushOutputFile,
                                                    kFinalizeOutputFile};
inline constexpr std::string_view kLeavesOutputFolder =
    "the target directory leaves the output folder via a symlink";
inline constexpr std::string_view kResolvesToRecording =
    "the target resolves to an input recording via a symlink";
inline constexpr std::string_view kNoFreeTempName = "no free temp name next to output file";
inline constexpr std::string_view kOutputFolderIsAFile = "the output folder is a file";
inline constexpr std::string_view kOutputReasons[] = {kLeavesOutputFolder, kResolvesToRecording,
                                                      kNoFreeTempName, kOutputFolderIsAFile};
// Added to an output failure whose part file stays behind: its path.
inline constexpr std::string_view kRecoverableTemp = "{}; recoverable temporary file: {}";

}  // namespace zarvin::failure_text
