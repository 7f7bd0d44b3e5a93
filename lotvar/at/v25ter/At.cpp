#include "at/v25ter/At.h"

namespace at {
namespace v25ter {

At::At() : Basic("at", 300) {}

} // namespace v25ter
} // namespace at
