#include "wavpack.h"
