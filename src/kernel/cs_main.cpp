/*
 * Defines the one process-wide lock object that the header declares.
 */
#include <kernel/cs_main.h>

std::recursive_mutex cs_main;
