/*
 * Serialises FrameRecords into one text line per frame, as JSON or CSV depending on the path's
 * extension. open truncates the file and, for CSV, writes the header from the expression names,
 * which must therefore be set before open. write builds each line in the reused line_ buffer and
 * writes it with a single fwrite. Non-finite numbers become null in JSON and empty cells in CSV,
 * so NaN placeholders in a record never produce invalid output, and close reports any stream error
 * seen since open.
 */
#include "ResultsWriter.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zeqtrack {

namespace {

// Shortest round-trip-safe text is not needed here: 7 significant digits
// carry a single-precision value.
void appendNumber(std::string& out, double value, const char* format = "%.7g") {
  // NaN and infinity have no JSON spelling, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

void appendCsvNumber(std::string& out, double value, const char* format = "%.7g") {
  out += ',';
  // The comma is always written, so every row keeps the header's column count even when a value is
  // missing.
  if (!std::isfinite(value)) return;  // empty cell
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// ,"pitch":p,"yaw":y,"roll":r
void appendJsonAngles(std::string& out, double pitch, double yaw, double roll) {
  out += ",\"pitch\":";
  appendNumber(out, pitch);
  out += ",\"yaw\":";
  appendNumber(out, yaw);
  out += ",\"roll\":";
  appendNumber(out, roll);
}

template <size_t N>
void appendJsonArray(std::string& out, const std::array<float, N>& values) {
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    appendNumber(out, values[i]);
  }
  out += ']';
}

}  // namespace

ResultsWriter::~ResultsWriter() { close(); }

bool ResultsWriter::open(const std::string& path, std::string& error) {
  // Reopening closes any earlier file first, so one writer never holds two handles.
  close();
  const std::filesystem::path p(path);
  std::error_code ec;
  // Errors from creating folders are ignored here; a folder that could not be made surfaces as the
  // fopen failure below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    error = "cannot write results file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Any extension other than .csv is written as JSON lines.
  csv_ = p.extension() == ".csv";
  if (csv_) writeCsvHeader();
  return true;
}

void ResultsWriter::writeCsvHeader() {
  // The column order must match the cells writeCsv emits one for one: 16 transform columns, 60
  // point columns, 30 confidences, one column per expression name, then 10 eye values.
  std::string h = "frame,status,tracked,time_ms,pitch,yaw,roll,tx,ty,tz,image_x,image_y,scale,scale3d_x,scale3d_y,scale3d_z";
  for (int i = 0; i < 16; ++i) h += ",m" + std::to_string(i);
  for (int i = 0; i < FrameRecord::kPoints; ++i) h += ",x" + std::to_string(i) + ",y" + std::to_string(i);
  for (int i = 0; i < FrameRecord::kPoints; ++i) h += ",c" + std::to_string(i);
  for (const std::string& name : expressionNames_) h += "," + name;
  for (const char* eye : {"eye1_x", "eye1_y", "eye2_x", "eye2_y", "gaze1_x", "gaze1_y", "gaze1_z", "gaze2_x",
                          "gaze2_y", "gaze2_z"})
    h += std::string(",") + eye;
  h += '\n';
  std::fputs(h.c_str(), file_);
}

void ResultsWriter::writeJson(const FrameRecord& r) {
  std::string& s = line_;
  s = "{\"frame\":" + std::to_string(r.index) + ",\"status\":" + std::to_string(r.status) +
      ",\"tracked\":" + (r.tracked ? "true" : "false") + ",\"time_ms\":";
  appendNumber(s, r.milliseconds, "%.3f");
  // Untracked frames still carry every key, set to null, so all lines have the same keys.
  if (!r.tracked) {
    s += ",\"points\":null,\"confidence\":null,\"pitch\":null,\"yaw\":null,\"roll\":null,"
         "\"translation\":null,\"position\":null,\"scale\":null,\"scale3d\":null,\"transform\":null,"
         "\"expressions\":null,\"eyes\":null,\"faces\":[]}\n";
    return;
  }
  s += ",\"points\":[";
  for (int i = 0; i < FrameRecord::kPoints; ++i) {
    if (i) s += ',';
    s += '[';
    appendNumber(s, r.points[2 * i], "%.3f");
    s += ',';
    appendNumber(s, r.points[2 * i + 1], "%.3f");
    s += ']';
  }
  s += "],\"confidence\":";
  appendJsonArray(s, r.confidence);
  appendJsonAngles(s, r.pitch, r.yaw, r.roll);
  s += ",\"translation\":";
  appendJsonArray(s, r.translation);
  s += ",\"position\":";
  appendJsonArray(s, r.position);
  s += ",\"scale\":";
  appendNumber(s, r.scale);
  s += ",\"scale3d\":";
  appendJsonArray(s, r.scale3D);
  s += ",\"transform\":";
  if (r.hasTransform)
    appendJsonArray(s, r.transform);
  else
    s += "null";
  s += ",\"expressions\":";
  // Expressions become a name-keyed object only when the value count equals the name count;
  // otherwise names and values could not be paired, so null is written.
  if (r.expressions.empty() || r.expressions.size() != expressionNames_.size()) {
    s += "null";
  } else {
    s += '{';
    for (size_t i = 0; i < r.expressions.size(); ++i) {
      if (i) s += ',';
      s += '"' + expressionNames_[i] + "\":";
      appendNumber(s, r.expressions[i], "%.4f");
    }
    s += '}';
  }
  s += ",\"eyes\":";
  if (r.hasEyes)
    appendJsonArray(s, r.eyes);
  else
    s += "null";
  s += ",\"faces\":[";
  for (size_t i = 0; i < r.faces.size(); ++i) {
    const FrameRecord::Face& f = r.faces[i];
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(f.id) + ",\"points\":";
    appendJsonArray(s, f.points);
    appendJsonAngles(s, f.pitch, f.yaw, f.roll);
    s += '}';
  }
  s += "]}\n";
}

void ResultsWriter::writeCsv(const FrameRecord& r) {
  std::string& s = line_;
  s = std::to_string(r.index) + ',' + std::to_string(r.status) + ',' + (r.tracked ? "1" : "0");
  appendCsvNumber(s, r.milliseconds, "%.3f");
  const double nan = std::nan("");
  // Every value cell goes through this, so an untracked frame gets empty cells for all of them,
  // while frame, status, tracked and time stay filled.
  auto cell = [&](double v, const char* format = "%.7g") { appendCsvNumber(s, r.tracked ? v : nan, format); };
  cell(r.pitch);
  cell(r.yaw);
  cell(r.roll);
  for (float v : r.translation) cell(v);
  for (float v : r.position) cell(v);
  cell(r.scale);
  for (float v : r.scale3D) cell(v);
  for (float v : r.transform) cell(r.hasTransform ? v : nan);
  for (float v : r.points) cell(v, "%.3f");
  for (float v : r.confidence) cell(v);
  for (size_t i = 0; i < expressionNames_.size(); ++i)
    cell(i < r.expressions.size() ? r.expressions[i] : nan, "%.4f");
  for (float v : r.eyes) cell(r.hasEyes ? v : nan);
  s += '\n';
}

bool ResultsWriter::write(const FrameRecord& record) {
  if (!file_) return false;
  if (csv_)
    writeCsv(record);
  else
    writeJson(record);
  // Succeeds only when the whole line reached the stream. Errors from buffered output show up
  // later in close.
  return std::fwrite(line_.data(), 1, line_.size(), file_) == line_.size();
}

bool ResultsWriter::close() {
  if (!file_) return true;
  // ferror catches failures of earlier buffered writes, and fclose catches the final flush. file_
  // is cleared either way, so a second close returns true.
  const bool ok = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok && closed;
}

}  // namespace zeqtrack
