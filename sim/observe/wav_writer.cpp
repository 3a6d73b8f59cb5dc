/*
 * Streams stereo frames as 16-bit PCM behind a header whose sizes start at zero and are patched
 * once the frame count is known. Voltages gather in batches that a worker filters per channel and
 * passes to frame(), which fills a small buffer. Completion drains the worker, then the buffer,
 * then rewrites the header and commits, either in the caller or on a thread of its own.
 */
#include "wav_writer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::observe {

namespace {
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t rate_hz)
    : output_(std::make_unique<files::OutputFile>("--wav " + path, path)), rate_(rate_hz),
      file_(output_->stream()), line_{LineOut(rate_hz), LineOut(rate_hz)} {
  header(0);
}

WavWriter::~WavWriter() {
  try {
    if (finishing_.valid()) finishing_.get();
  } catch (const std::runtime_error&) {  // nobody asked: the file was not finished
  }
}

void WavWriter::volts(std::span<const double> pairs) {
  if (!worker_)
    worker_ = std::make_unique<BatchWorker<std::vector<double>>>([this](const std::vector<double>& batch) {
      for (std::size_t i = 0; i + 1 < batch.size(); i += 2) frame(line_[0](batch[i]), line_[1](batch[i + 1]));
    }, 3);  // a few batches waiting at most: less memory first touched
  batch_.insert(batch_.end(), pairs.begin(), pairs.end());
  if (batch_.size() >= 8192) worker_->hand_over(batch_);
}

void WavWriter::header(std::uint32_t data_bytes) {
  unsigned char h[kHeaderBytes];
  std::copy_n("RIFF", 4, h);
  // Counts what follows the first 8 bytes: 44 - 8 = 36 header bytes plus the data.
  put32(h + 4, 36 + data_bytes);
  std::copy_n("WAVEfmt ", 8, h + 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 2);  // stereo
  put32(h + 24, rate_);
  put32(h + 28, rate_ * 4);
  put16(h + 32, 4);
  put16(h + 34, 16);
  std::copy_n("data", 4, h + 36);
  put32(h + 40, data_bytes);
  std::fwrite(h, 1, sizeof h, file_);
}

void WavWriter::flush() {
  if (used_ > 0) std::fwrite(buffer_, 1, used_, file_);
  used_ = 0;
}

void WavWriter::begin_finish() {
  if (!file_ || finishing_.valid()) return;
  finishing_ = std::async(std::launch::async, [this] { complete(); });
}

void WavWriter::finish() {
  // get() rethrows a failure from that thread and leaves the future invalid, so a later call
  // reaches complete(), which returns once file_ is null.
  if (finishing_.valid()) return finishing_.get();
  complete();
}

void WavWriter::complete() {
  if (!file_) return;
  if (worker_) {
    // Hands over the rest below 8192 values; the worker must stop before flush(), as its frames
    // fill the same buffer.
    worker_->hand_over(batch_);
    worker_.reset();  // it takes every batch before it stops
  }
  flush();
  const auto output = std::move(output_);
  // A write that failed is what commit() reports, not the header after it.
  const bool written = std::fflush(file_) == 0;
  const bool rewound = written && std::fseek(file_, 0, SEEK_SET) == 0;
  if (rewound) header(static_cast<std::uint32_t>(frames_ * 4));
  file_ = nullptr;
  if (written && !rewound)  // a FIFO: the header cannot be patched
    throw std::runtime_error(output->label() + ": cannot write the sizes into the header: " +
                             std::strerror(errno));
  output->commit();
}

LineOut::LineOut(std::uint32_t rate_hz, double corner_hz) {
  const double rc = 1.0 / (2 * std::numbers::pi * corner_hz);
  const double dt = 1.0 / rate_hz;
  // At 48000 Hz and 5 Hz, rc is about 0.03183 s and dt 0.0000208 s, giving about 0.99935.
  a_ = rc / (rc + dt);
}

}  // namespace sim::observe
