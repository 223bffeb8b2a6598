#include "driver/run.h"
namespace zel::driver {
int run(const std::vector<std::string>&, platform::Platform&) { return 0; }
}
