#include "driver/run.h"
int main() { return 0; }
