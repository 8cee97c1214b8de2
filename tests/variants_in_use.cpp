// Prints the variants of the decorrelation passes and of the residual decoder that this process
// runs, as the processor and TALVERN_DECORR / TALVERN_RESIDUALS choose them: test.sh asks it before
// each forced run, so that a variant the processor lacks is reported as skipped.
#include <cstdio>

#include "wavpack.h"

int main()
{
    std::printf("%s %s\n", decorr_variant()->name, residual_variant()->name);
    return 0;
}
