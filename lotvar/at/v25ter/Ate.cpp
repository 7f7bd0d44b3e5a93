#include "at/v25ter/Ate.h"

namespace at {
namespace v25ter {

Ate::Ate() : Basic("ate", 300) {}

} // namespace v25ter
} // namespace at
