#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

namespace qv::columnar {
class EncodedFile;
}

namespace qv::engine::core::journal {

// The final file of a recording written while the run goes on: the rows of every part are
// appended to it, in part order, by the part's own write (each part a row group of its own,
// encoded once for the part file and the final file alike), so
// the end of a fresh run only has to close it instead of reading every part back. The file
// stays under its temporary name until then. Any failure, or parts of the recording that it
// did not see, leave the end of the run to the merge of the parts; a stream that is not closed
// leaves nothing behind.
class MergedStream;

// One part's place in the merged stream, handed to its write. A part that is not appended
// (its write failed or never ran) ends the stream: the merge of the parts takes over.
class StreamSlot {
 public:
  StreamSlot() = default;
  StreamSlot(std::shared_ptr<MergedStream> stream, std::uint64_t turn, bool last = false)
      : stream_(std::move(stream)), turn_(turn), last_(last) {}
  StreamSlot(StreamSlot&& other) noexcept
      : stream_(std::move(other.stream_)), turn_(other.turn_), last_(other.last_), done_(std::exchange(other.done_, true)) {}
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot();

  // Whether the part's rows are to go into a stream (not yet appended nor withdrawn).
  bool streaming() const { return stream_ != nullptr && !done_; }
  // Whether this is the last part of a recording whose end is under way (PartSeries::finishing):
  // once its rows are in the stream, its part file is wanted only should the stream fail.
  bool last() const { return last_; }
  // Appends the part's rows, encoded as the final file's row groups, once the parts before it
  // are in. Call once, before the part file itself is written: the appends of one recording
  // follow each other at the pace of the copies, not of the part files' writes. Whether the
  // rows are in the stream.
  bool append(const columnar::EncodedFile& part);
  // The last part, appended: instead of its file, the stream holds its bytes, which the end of
  // the recording writes as the part file only should it have to merge the parts after all.
  void hold(const std::filesystem::path& part_path, const columnar::EncodedFile& part);
  // The part file could not be written after its rows went into the stream: the stream no
  // longer matches the parts on disk and can no longer become the final file.
  void withdraw();

 private:
  std::shared_ptr<MergedStream> stream_;
  std::uint64_t turn_ = 0;
  bool last_ = false;
  bool done_ = false;
};

}  // namespace qv::engine::core::journal
