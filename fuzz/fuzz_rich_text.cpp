// Search text extraction from the JSON a notebook stores: rich-text canvas documents,
// dataset cells and picture settings. The first byte picks the extractor. Properties:
// every entry names its source, holds well-formed UTF-8, and a cell's text stays within
// its character cap.
#include "fuzz/fuzz_check.h"
#include "svc-search/src/extract.h"
#include "toolkit/src/text.h"

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick::search;
  if (size < 1) return 0;
  const auto json = orrelwick::fuzz::as_text(data + 1, size - 1);
  std::vector<SearchEntry> entries;
  switch (data[0] % 3) {
    case 0:
      entries = extract_canvas("instance-1", "page-1", json);
      break;
    case 1:
      entries = extract_dataset_cells("row-1", "dataset-1", json, "page-1");
      for (const auto& e : entries) FUZZ_CHECK(code_points(e.text) <= kMaxCellChars);
      break;
    default:
      entries = extract_picture_caption("instance-1", "page-1", json);
      break;
  }
  for (const auto& e : entries) {
    FUZZ_CHECK(!e.source_kind.empty() && !e.source_id.empty() && !e.field.empty());
    FUZZ_CHECK(orrelwick::toolkit::is_valid_utf8(e.text));
  }
  return 0;
}
