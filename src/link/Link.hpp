// The link engine's public surface in one include.
#pragma once

#include "link/Channel.hpp"
#include "link/CodePage.hpp"
#include "link/Comm.hpp"
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/Env.hpp"
#include "link/Frame.hpp"
#include "link/InstrThreads.hpp"
#include "link/LQueue.hpp"
#include "link/Module.hpp"
#include "link/Notify.hpp"
#include "link/Sync.hpp"
#include "link/TarvoInstr.hpp"
#include "link/TelnetSocket.hpp"
#include "link/Tracer.hpp"
#include "link/Variant.hpp"
