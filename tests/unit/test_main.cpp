#include <gtest/gtest.h>

#include "endpoints/libraries.h"

// The tests run with the libraries started as the program starts them.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    InitLibraries();
    return RUN_ALL_TESTS();
}
