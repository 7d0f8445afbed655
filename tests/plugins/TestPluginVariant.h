#pragma once
// Which test plugin this copy of the binary is. One build serves every
// variant: the bundle's name, read at load time, picks the entry of the
// variant table. The VST3 factory asks these functions for the name, maker
// and category it registers (they replace the build's fixed strings).

const char* quenlarTestPluginName();
const char* quenlarTestPluginMaker();
const char* quenlarTestPluginCategory();
