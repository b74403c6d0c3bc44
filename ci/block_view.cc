#include "ci/block_view.h"

#include "kernel/platform.h"

BlockView BlockView::Of(std::uint8_t* pointer) {
  if (pointer == nullptr) return BlockView();
  return BlockView(pointer, Platform().DmiBlockExtent(pointer));
}
