#include <addrman.h>
