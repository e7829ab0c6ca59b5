/*
 * Turns the command line into an Options value and supplies the help text. parseOptions resets the
 * options to their defaults and walks argv once. It accepts each long option either as
 * --name=value or as --name followed by a separate value, and stops at the first bad argument with
 * a message in error. After the loop it checks that at most one input source was given; with none,
 * it fills in the bundled sample and default output paths. The results extension is checked last,
 * so it covers those defaults too, while --help skips every check after the loop.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugin/UnityPluginInterface.h"

#ifndef ZEQ_TRACK_DEFAULT_MODELS
// These are compile-time defaults that a build may define beforehand. The help text and
// parseOptions use the same macro, so they always agree.
#define ZEQ_TRACK_DEFAULT_MODELS "models"
#endif
#ifndef ZEQ_TRACK_DEFAULT_INPUT
#define ZEQ_TRACK_DEFAULT_INPUT "samples/address.mp4"
#endif

namespace zeqtrack {

namespace {

// Accepts only a complete base-10 number no smaller than minimum. Trailing text such as "12x"
// fails because end must reach the terminator, and out-of-range input fails through errno. value
// is left untouched on failure.
bool parseLong(const std::string& text, long minimum, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // errno is cleared first because strtol only sets it on error, so a stale value could otherwise
  // reject a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < minimum) return false;
  value = v;
  return true;
}

// Same scheme for floats, but it also rejects infinities, NaN, zero and negatives, so "0", "inf"
// and "-5" all fail.
bool parsePositiveFloat(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0.0f) return false;
  value = v;
  return true;
}

}  // namespace

// The defaults are spliced in by adjacent string-literal concatenation, so the text names exactly
// the paths parseOptions uses.
std::string usageText() {
  return std::string(
             "Usage: zeq-track [options]\n"
             "\n"
             "Tracks a face through the zeqtracker plug-in, driving it through its exported C\n"
             "interface as a host does, and writes an annotated video and per-frame results.\n"
             "\n"
             "Without --input, --camera or --replay it runs the main job: the bundled sample\n"
             "  " ZEQ_TRACK_DEFAULT_INPUT "\n"
             "writing out/address_tracked.mp4 and out/address_results.jsonl (relative to the\n"
             "current directory) unless --output or --results say otherwise.\n"
             "\n"
             "Input (one of):\n"
             "  --input PATH       a video file, an image, or a folder of images (read in name order)\n"
             "  --camera N         camera index N, opened by the plug-in\n"
             "  --replay PATH      a video file played through the plug-in's camera loop, as a\n"
             "                     camera would deliver it (frames arrive through its callback)\n"
             "\n"
             "Output:\n"
             "  --output PATH      annotated video (.mp4: MPEG-4 video, .avi: Motion JPEG)\n"
             "  --results PATH     per-frame results, JSON lines (.jsonl) or CSV (.csv)\n"
             "\n"
             "Settings:\n"
             "  --models DIR       model directory holding zeqTracker.model and face.xml\n"
             "                     (default " ZEQ_TRACK_DEFAULT_MODELS ")\n"
             "  --max-frames N     stop after N frames\n"
             "  --max-faces N      track up to N faces (1..8, default 1); results list them\n"
             "  --min-face N       find faces whose detector box has at least N pixels\n"
             "                     (20..1024, default 80)\n"
             "  --search LIST      also find rolled and/or turned faces: rolled, turned or\n"
             "                     rolled,turned (turned needs profile.xml in the models)\n"
             "  --focal F          focal length in pixels for the head translation and\n"
             "                     transform (default 1000, as the overlay uses)\n"
             "  --quiet            no progress and no summary; errors are still printed\n"
             "  --overlay-expressions  bars of a few expression values on the annotated video\n"
             "  --help, -h         this text\n"
             "\n"
             "Exit codes: 0 done, 1 unexpected failure, 2 bad command line, 3 input missing or\n"
             "unreadable, 4 model directory missing or not loadable, 5 no camera, 6 output not\n"
             "writable.\n");
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  // The reset means fields from an earlier call never leak into this one. models gets its default
  // here because a fresh Options leaves it empty.
  options = Options();
  options.models = ZEQ_TRACK_DEFAULT_MODELS;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    // Only arguments starting with -- are split, at the first '='. So "--output=a=b.mp4" gives the
    // value "a=b.mp4", while "-h=x" stays whole and is rejected as unknown.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    // Uses the inline value if there was one; otherwise it consumes the next argv entry by
    // advancing i, so the outer loop skips it. A missing value at the end of argv is an error.
    auto takeValue = [&](std::string& out) {
      if (hasInlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // A whole number from lo to hi as the option's value.
    auto takeNumber = [&](long lo, long hi, long& out) {
      std::string text;
      if (!takeValue(text)) return false;
      if (!parseLong(text, lo, out) || out > hi) {
        error = arg + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got '" + text +
                "'";
        return false;
      }
      return true;
    };
    // Flags reject an inline value such as --quiet=1 rather than ignoring it.
    auto noValue = [&]() {
      if (hasInlineValue) {
        error = "option " + arg + " takes no value";
        return false;
      }
      return true;
    };

    if (arg == "--help" || arg == "-h") {
      if (!noValue()) return false;
      options.help = true;
    } else if (arg == "--overlay-expressions") {
      if (!noValue()) return false;
      options.overlayExpressions = true;
    } else if (arg == "--quiet") {
      if (!noValue()) return false;
      options.quiet = true;
    } else if (arg == "--input") {
      if (!takeValue(options.input)) return false;
      // An empty path (--input= or "") is an error here, because haveInput later decides whether
      // any source was given.
      if (options.input.empty()) {
        error = "--input needs a path";
        return false;
      }
      haveInput = true;
    } else if (arg == "--camera") {
      std::string text;
      long index = 0;
      if (!takeValue(text)) return false;
      // Indices are capped at 1000, and negatives fail the minimum of 0, so camera stays -1 only
      // when --camera is absent.
      if (!parseLong(text, 0, index) || index > 1000) {
        error = "--camera needs a camera index (0, 1, ...), got '" + text + "'";
        return false;
      }
      options.camera = static_cast<int>(index);
    } else if (arg == "--replay") {
      if (!takeValue(options.replay)) return false;
      if (options.replay.empty()) {
        error = "--replay needs a path";
        return false;
      }
    } else if (arg == "--output") {
      // An empty value is accepted for --output and --results. With an explicit source it means no
      // file; in the main job it is replaced by the default path.
      if (!takeValue(options.output)) return false;
    } else if (arg == "--results") {
      if (!takeValue(options.results)) return false;
    } else if (arg == "--models") {
      if (!takeValue(options.models)) return false;
      if (options.models.empty()) {
        error = "--models needs a directory";
        return false;
      }
    } else if (arg == "--max-frames") {
      std::string text;
      if (!takeValue(text)) return false;
      // The minimum of 1 rejects --max-frames 0; the default of -1 means all frames.
      if (!parseLong(text, 1, options.maxFrames)) {
        error = "--max-frames needs a positive number, got '" + text + "'";
        return false;
      }
    } else if (arg == "--max-faces") {
      // The bounds come from the plug-in header, so the accepted range follows what the plug-in
      // declares.
      if (!takeNumber(1, ZEQ_MAX_FACES, options.maxFaces)) return false;
    } else if (arg == "--min-face") {
      if (!takeNumber(ZEQ_MIN_FACE_SIDE, ZEQ_MAX_FACE_SIDE, options.minFace)) return false;
    } else if (arg == "--search") {
      std::string text;
      if (!takeValue(text)) return false;
      // Each --search replaces an earlier one rather than adding to it.
      options.searchOptions = 0;
      std::size_t from = 0;
      // Splits on commas, and the <= bound makes the text after the last comma a word too, so an
      // empty value or a trailing or doubled comma yields an empty word and is rejected. For
      // "rolled,turned", the comma at 6 gives "rolled" and from becomes 7. find then returns npos,
      // so comma is clamped to 13, giving "turned"; from 14 ends the loop with bits 1|2 = 3.
      while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string word = text.substr(from, comma - from);
        if (word == "rolled") {
          options.searchOptions |= 1;
        } else if (word == "turned") {
          options.searchOptions |= 2;
        } else {
          error = "--search takes rolled, turned or rolled,turned, got '" + text + "'";
          return false;
        }
        from = comma + 1;
      }
    } else if (arg == "--focal") {
      std::string text;
      if (!takeValue(text)) return false;
      if (!parsePositiveFloat(text, options.focal)) {
        error = "--focal needs a positive number, got '" + text + "'";
        return false;
      }
    } else {
      error = "unknown argument '" + arg + "' (see --help)";
      return false;
    }
  }
  if (options.help) return true;
  // The camera counts by its index rather than by a flag, because the default of -1 marks it
  // absent.
  const int sources = (haveInput ? 1 : 0) + (options.camera >= 0 ? 1 : 0) + (options.replay.empty() ? 0 : 1);
  if (sources > 1) {
    error = "give one of --input, --camera and --replay";
    return false;
  }
  // In the main job, the output names come from the sample's stem: samples/address.mp4 gives
  // out/address_tracked.mp4 and out/address_results.jsonl. Non-empty --output or --results values
  // win.
  if (sources == 0) {
    options.mainJob = true;
    options.input = ZEQ_TRACK_DEFAULT_INPUT;
    const std::string stem = std::filesystem::path(options.input).stem().string();
    if (options.output.empty()) options.output = "out/" + stem + "_tracked.mp4";
    if (options.results.empty()) options.results = "out/" + stem + "_results.jsonl";
  }
  // This runs after the defaults so the main job's path is checked too. The comparison is exact,
  // so ".JSONL" fails.
  if (!options.results.empty()) {
    const std::string ext = std::filesystem::path(options.results).extension().string();
    if (ext != ".jsonl" && ext != ".csv") {
      error = "--results must end in .jsonl or .csv, got '" + options.results + "'";
      return false;
    }
  }
  return true;
}

}  // namespace zeqtrack
