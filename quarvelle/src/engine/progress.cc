/*
 * Maps each operation phase to a fixed lowercase word.
 */
#include "quarvelle/src/engine/progress.h"

namespace quarvelle {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::kDownloading:
      return "downloading";
    case Phase::kAssembling:
      return "assembling";
    case Phase::kCommitting:
      return "committing";
    case Phase::kVerifying:
      return "verifying";
    case Phase::kRemoving:
      return "removing";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "?";
}

}  // namespace quarvelle
