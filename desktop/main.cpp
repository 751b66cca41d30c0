// quellan-desktop: the desktop client's one window around the embedded web frontend.
#include "desktop/lib/run.hpp"

const desktop::assets::TableData& quellan_main_assets();

int main(int argc, char** argv) { return desktop::lib::run(quellan_main_assets(), argc, argv); }
