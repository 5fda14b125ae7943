#include <streams.h>
