// quellan-desktop as it starts, serving the test page (a red square at the top left) in place of
// the frontend, so that spawn_bench can watch both programs for the same first frame.
#include "desktop/lib/run.hpp"

const desktop::assets::TableData& quellan_test_assets();

int main(int argc, char** argv) { return desktop::lib::run(quellan_test_assets(), argc, argv); }
