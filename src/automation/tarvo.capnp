@0xbff9f3ec86900fb8;
# The automation interface of TarvoServer: type library "Tarvo" ("Tarvo Library 3.0", version 1.0).
#
# Interfaces list their members in function-table order, so a method's ordinal is its slot minus one;
# the automation dispatch identifier of every member rides along as the annotation `dispId`.
# Every message that crosses the socket pair is untrusted on both sides: readers validate the enum
# values, indices and variant types that arrive here, and the connection runs with traversal,
# nesting and flow limits (see Broker.hpp).

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tarvo::rpc");

annotation dispId @0xade9453630874f92 (method) :Int32;
annotation guid @0x99b8e288d4a5997e (file, interface, struct) :Text;
annotation documentation @0xd3f0a0b6f1f7c3a1 (file, interface, struct) :Text;

$guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B01}");
$documentation("Tarvo Library 3.0");

# Enumerations carry 32-bit values with gaps (teTimeout = 100), which Cap'n Proto enums cannot hold;
# they cross the wire as Int32 and are validated on receipt.
struct ConfigChangeReason {
  const crNewModule :Int32 = 0;
  const crRemovedModule :Int32 = 1;
}

struct TarvoError $documentation("Tarvo Error Codes") {
  const teUnspecified :Int32 = 1;
  const teEventOverflow :Int32 = 2;
  const teWrongSocket :Int32 = 3;
  const teNoBuffers :Int32 = 4;
  const teSocketFailed :Int32 = 6;
  const teTimeout :Int32 = 100;
  const teOutOfSync :Int32 = 101;
}

struct ConnectError $documentation("Connect Error Codes") {
  const ceUnspecified :Int32 = 1;
  const ceAddress :Int32 = 2;
  const ceSerial :Int32 = 3;
  const ceLan :Int32 = 4;
  const ceTimeout :Int32 = 5;
  const ceMio :Int32 = 6;
  const ceAccess :Int32 = 7;
  const ceConfig :Int32 = 8;
}

# An automation variant: the variant type number (VT_*) and the value it announces. The reader checks
# that `vt` and the union member agree (a byte array is vt 0x2011 with `bytes`, a reference to a
# variant vt 0x400C with `ref`).
struct Variant {
  vt @0 :UInt16;
  union {
    empty @1 :Void;
    integer @2 :Int64;
    real @3 :Float64;
    boolean @4 :Bool;
    text @5 :Text;
    bytes @6 :Data;
    ref @7 :Variant;
  }
}

interface ITarvoModule $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B12}")
    $documentation("Dispatch-Schnittstelle für TarvoModule-Objekt") {
  getName @0 () -> (value :Text) $dispId(1);
  getSerial @1 () -> (value :Text) $dispId(2);
  getNumChannels @2 () -> (value :Int32) $dispId(3);
  getChannelName @3 (index :Int32) -> (name :Text) $dispId(4);
  getChannel @4 (index :Int32) -> (channel :ITarvoChannel) $dispId(5);
  findChannel @5 (name :Text) -> (channel :ITarvoChannel) $dispId(6);
  getID @6 () -> (value :Text) $dispId(7);
  getSlave @7 () -> (value :Bool) $dispId(8);
}

interface ITarvoChannel $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B13}")
    $documentation("Dispatch-Schnittstelle für TarvoChannel-Objekt") {
  getName @0 () -> (value :Text) $dispId(1);
  open @1 () -> (success :Bool) $dispId(5);
  close @2 () -> (success :Bool) $dispId(6);
  write @3 (data :Text) -> (success :Bool) $dispId(7);
  writeBinary @4 (data :Variant) -> (success :Bool) $dispId(4);
  getModuleID @5 () -> (value :Text) $dispId(10);
  getExternalBuffering @6 () -> (value :Bool) $dispId(9);
  setExternalBuffering @7 (value :Bool) -> () $dispId(9);
  getOpened @8 () -> (value :Bool) $dispId(11);
  getReadable @9 () -> (value :Bool) $dispId(2);
  getWritable @10 () -> (value :Bool) $dispId(3);
  getInBufferSize @11 () -> (value :Int32) $dispId(12);
  getOutBufferSize @12 () -> (value :Int32) $dispId(13);
  getInternalBuffering @13 () -> (value :Bool) $dispId(14);
  setInternalBuffering @14 (value :Bool) -> () $dispId(14);
  getUseOnData @15 () -> (value :Bool) $dispId(15);
  setUseOnData @16 (value :Bool) -> () $dispId(15);
  read @17 (timeout :Int32) -> (reply :Variant, success :Bool) $dispId(16);
  readBinary @18 (timeout :Int32) -> (reply :Variant, success :Bool) $dispId(17);
  getExternalBufferSize @19 () -> (value :Int32) $dispId(8);
  setExternalBufferSize @20 (value :Int32) -> () $dispId(8);
}

# Firmware blocks in bulk: each block is what one `writeBinary` of those bytes would send, but the
# caller does not wait for each answer (Cap'n Proto streaming with flow control), and a call may carry
# several blocks that queued up meanwhile. Blocks are counted from 0 across all calls of a stream. The
# first block the channel refuses ends the stream's traffic: that block and every later one is
# dropped, and `finish` tells which block it was. Not part of the type library: a client of the
# classic interface never sees it.
interface IBlockStream {
  writeBlocks @0 (blocks :List(Data)) -> stream;
  # Waits until every block written before has been handled. `failedBlock` is the 0-based index of
  # the first refused block, or -1; `acceptedBlocks`/`acceptedBytes` count the blocks taken before it.
  finish @1 () -> (success :Bool, failedBlock :Int32, acceptedBlocks :Int32, acceptedBytes :Int64);
}

interface ITarvoChannelBlocks {
  # A new stream on this channel; any number may be opened, each with its own failure state.
  openBlockStream @0 () -> (stream :IBlockStream);
}

interface ITarvoInstrument $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B10}")
    $documentation("Dispatch-Schnittstelle für TarvoInstrument-Objekt") {
  getNumModules @0 () -> (value :Int32) $dispId(1);
  getConnected @1 () -> (value :Bool) $dispId(2);
  getAddress @2 () -> (value :Text) $dispId(4);
  connect @3 (address :Text) -> (success :Bool) $dispId(5);
  disconnect @4 () -> (success :Bool) $dispId(6);
  getModuleID @5 (index :Int32) -> (name :Text) $dispId(7);
  getModule @6 (index :Int32) -> (module :ITarvoModule) $dispId(8);
  findModule @7 (moduleID :Text) -> (module :ITarvoModule) $dispId(9);
  getTraceFile @8 () -> (value :Text) $dispId(10);
  setTraceFile @9 (value :Text) -> () $dispId(10);
  getTraceLevel @10 () -> (value :Int32) $dispId(11);
  setTraceLevel @11 (value :Int32) -> () $dispId(11);
  getTimeout @12 () -> (value :Int32) $dispId(3);
  setTimeout @13 (value :Int32) -> () $dispId(3);
}

# Same members as ITarvoInstrument; only `connect` differs. Method names carry a "2" so that one
# object can serve both interfaces without the generated C++ members colliding.
interface ITarvoInstrument2 $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B11}")
    $documentation("Dispatch-Schnittstelle für TarvoInstrument2-Objekt") {
  getNumModules2 @0 () -> (value :Int32) $dispId(1);
  getConnected2 @1 () -> (value :Bool) $dispId(2);
  getAddress2 @2 () -> (value :Text) $dispId(4);
  connect2 @3 (address :Text) -> (errorCode :Int32, info :Text, success :Bool) $dispId(5);
  disconnect2 @4 () -> (success :Bool) $dispId(6);
  getModuleID2 @5 (index :Int32) -> (name :Text) $dispId(7);
  getModule2 @6 (index :Int32) -> (module :ITarvoModule) $dispId(8);
  findModule2 @7 (moduleID :Text) -> (module :ITarvoModule) $dispId(9);
  getTraceFile2 @8 () -> (value :Text) $dispId(10);
  setTraceFile2 @9 (value :Text) -> () $dispId(10);
  getTraceLevel2 @10 () -> (value :Int32) $dispId(11);
  setTraceLevel2 @11 (value :Int32) -> () $dispId(11);
  getTimeout2 @12 () -> (value :Int32) $dispId(3);
  setTimeout2 @13 (value :Int32) -> () $dispId(3);
}

# Event interfaces, implemented by the client's sinks. `hr` is the sink's result: a negative value
# makes the server drop that sink (and, for OnData, close the channel).
interface ITarvoInstrumentEvents $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B14}")
    $documentation("Ereignis-Schnittstelle für TarvoInstrument-Objekt") {
  onError @0 (errorCode :Int32) -> (hr :Int32) $dispId(1);
  onConfigChange @1 (reason :Int32, moduleID :Text) -> (hr :Int32) $dispId(2);
}

interface ITarvoChannelEvents $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B15}")
    $documentation("Ereignis-Schnittstelle für TarvoChannel-Objekt") {
  # Data is in/out: what the sink returns is what the server sees after the call.
  onData @0 (data :Variant) -> (hr :Int32, data :Variant) $dispId(1);
}

# Helper interfaces for client notification. They are never offered over the socket: the server's
# own worker threads reach the objects through the main thread's executor with these operations.
interface IInstrumentNotify $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B16}")
    $documentation("Helper Interface for Client Notification") {
  fireError @0 (errorCode :Int32) -> (hr :Int32) $dispId(1);
  fireConfigChange @1 (reason :Int32, moduleID :Text) -> (hr :Int32) $dispId(2);
}

interface IChannelNotify $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B17}")
    $documentation("Helper Interface for Client Notification") {
  fireData @0 (data :Variant) -> (hr :Int32, data :Variant) $dispId(1);
}

# Connection points: at most 5 sinks per event interface and object; a sixth advise answers
# CONNECT_E_ADVISELIMIT.
interface InstrumentEventsConnectionPoint {
  advise @0 (sink :ITarvoInstrumentEvents) -> (hr :Int32, cookie :UInt32);
  unadvise @1 (cookie :UInt32) -> (hr :Int32);
}

interface ChannelEventsConnectionPoint {
  advise @0 (sink :ITarvoChannelEvents) -> (hr :Int32, cookie :UInt32);
  unadvise @1 (cookie :UInt32) -> (hr :Int32);
}

# The classes: one object serves all of its interfaces (default interface first).
interface TarvoInstrument extends(ITarvoInstrument, ITarvoInstrument2, InstrumentEventsConnectionPoint)
    $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B20}") $documentation("TarvoInstrument Objekt") {}

interface TarvoModule extends(ITarvoModule)
    $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B21}") $documentation("TarvoModule Object") {}

interface TarvoChannel extends(ITarvoChannel, ChannelEventsConnectionPoint, ITarvoChannelBlocks)
    $guid("{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B22}") $documentation("TarvoChannel Object") {}

# The bootstrap capability of a server process. `createInstance` answers the class object's result:
# the instrument class is single-use, so a second instrument from one process is refused and the
# client's broker starts another process.
interface ClassFactory {
  createInstance @0 (clsid :Text) -> (hr :Int32, object :Capability);
  lockServer @1 (lock :Bool) -> ();
}
