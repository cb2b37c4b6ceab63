// The settings domain of the Cantor: it names the one machine-wide settings
// file that the service and the pane share, so both are built with this value.
#pragma once

#define kPrefAppName "com.velto.CantorUSB"
