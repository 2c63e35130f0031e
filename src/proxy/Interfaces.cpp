// The client side of the server's interfaces: each member is one call on the RPC thread.

#include "automation/VariantWire.hpp"
#include "proxy/RpcRuntime.hpp"
#include "proxy/Tarvo_tlb.hpp"

namespace tarvo {

namespace {

// Turns member calls that return an HRESULT into Cap'n Proto requests on the object reference held
// by the interface object. A member gives Invoke two lambdas: one builds the request from a typed
// client, the other copies the response into the caller's out-parameters. Both capture the
// caller's variables by reference and run inside the callable given to detail::Call, so that work
// has to end before the member returns. Objects in a response go through Wrap, which keeps them on
// the same connection, and variants go through CheckedVariant, which throws on a malformed one.
template <typename Iface, typename MakeReq, typename Take>
HRESULT Invoke(detail::ObjectRef& ref, MakeReq&& make, Take&& take) {
    // The reference is captured, not copied. Members pass *m_ref, so the interface object must
    // stay alive for the length of the call.
    return detail::Call(ref, [&] {
        auto client = ref.As<Iface>();
        auto request = make(client);
        // The promise carries the call once it is sent, so the local client and request may go out
        // of scope. An exception thrown by take rejects this promise, so a response that fails its
        // checks counts as a failed call. The named response is an lvalue here, which is why the
        // take lambdas can use auto&.
        return request.send().then([&](auto&& response) { take(response); });
    });
}

template <typename Iface, typename MakeReq> HRESULT InvokeVoid(detail::ObjectRef& ref, MakeReq&& make) {
    // Setters have no result to copy, but the empty take still chains on the response, so a
    // failure rejects the promise just as it does for a getter.
    return Invoke<Iface>(ref, std::forward<MakeReq>(make), [](auto&&) {});
}

std::string ToStd(capnp::Text::Reader text) {
    // Pointer and length keep zero bytes inside the text: a, zero, b gives a string of 3
    // characters, where the pointer alone would give 1. The copy is needed because the reader
    // points into the response message, which does not outlive the continuation.
    return std::string(text.cStr(), text.size());
}

// Throws instead of returning an empty value. Callers assign the result to their out-parameter,
// and since the throw comes before that assignment, the caller's variant keeps its old content.
Variant CheckedVariant(rpc::Variant::Reader reader) {
    std::string error;
    auto v = DecodeVariant(reader, &error);
    if (!v) {
        KJ_FAIL_REQUIRE("server sent an invalid variant", error.c_str());
    }
    return kj::mv(*v);
}

// Reading an unset capability field still yields a client object, one whose calls fail. The caller
// therefore passes hasModule() or hasChannel() as present, and an unset field becomes a null
// pointer that can be tested.
template <typename Ptr> Ptr Wrap(detail::ObjectRef& from, bool present, capnp::Capability::Client cap) {
    if (!present) {
        return nullptr;
    }
    // The new reference takes over the connection of the object that returned it, so later calls
    // go out where the capability came in. A new interface object is made each time, so two
    // lookups of one server object give different pointers; compare them with IsSameObject.
    return std::make_shared<typename Ptr::element_type>(detail::MakeRef(from.connection, kj::mv(cap)));
}

} // namespace

// The reference can be shared between interface objects: QueryInstrument2 hands its own on to the
// new object.
IRemoteObject::IRemoteObject(std::shared_ptr<detail::ObjectRef> ref) : m_ref(std::move(ref)) {}
IRemoteObject::~IRemoteObject() = default;

bool IRemoteObject::IsSameObject(const IRemoteObject& other) const {
    // Settles the case of two interfaces that share one reference, such as an instrument and the
    // result of its QueryInstrument2, without going to the RPC thread.
    if (m_ref == other.m_ref) {
        return true;
    }
    // Capabilities of different connections are never taken as equal, even if they should lead to
    // the same object in the server.
    if (m_ref->connection != other.m_ref->connection) {
        return false;
    }
    // The same export of one connection arrives as the same import, so the hooks match.
    return m_ref->connection->Thread().Sync([&] {
        // Taking a hook changes reference counts that KJ does not guard against other threads,
        // hence the Sync to the connection's thread. Both temporaries live until the comparison is
        // done, so the two addresses belong to hooks that exist at the same time.
        return capnp::ClientHook::from(*m_ref->cap).get() == capnp::ClientHook::from(*other.m_ref->cap).get();
    });
}

int IRemoteObject::ServerProcessId() const {
    // The number belongs to the connection and not to the object, so objects on one connection
    // share it.
    return m_ref->connection->Pid();
}

// ---- ITarvoInstrument ------------------------------------------------------------------------

#define TARVO_INSTRUMENT_MEMBERS(Class, Iface, S)                                                            \
    HRESULT Class::get_NumModules(std::int32_t& value) {                                                     \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.getNumModules##S##Request(); },                                   \
            [&](auto& r) { value = r.getValue(); });                                                         \
    }                                                                                                        \
    HRESULT Class::get_Connected(VARIANT_BOOL& value) {                                                      \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.getConnected##S##Request(); },                                    \
            [&](auto& r) { value = ToVariantBool(r.getValue()); });                                          \
    }                                                                                                        \
    HRESULT Class::get_Address(std::string& value) {                                                         \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.getAddress##S##Request(); },                                      \
            [&](auto& r) { value = ToStd(r.getValue()); });                                                  \
    }                                                                                                        \
    HRESULT Class::Disconnect(VARIANT_BOOL& success) {                                                       \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.disconnect##S##Request(); },                                      \
            [&](auto& r) { success = ToVariantBool(r.getSuccess()); });                                      \
    }                                                                                                        \
    HRESULT Class::GetModuleID(std::int32_t index, std::string& name) {                                      \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref,                                                                                          \
            [&](auto& c) {                                                                                   \
                auto req = c.getModuleID##S##Request();                                                      \
                req.setIndex(index);                                                                         \
                return req;                                                                                  \
            },                                                                                               \
            [&](auto& r) { name = ToStd(r.getName()); });                                                    \
    }                                                                                                        \
    HRESULT Class::GetModule(std::int32_t index, ITarvoModulePtr& module) {                                  \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref,                                                                                          \
            [&](auto& c) {                                                                                   \
                auto req = c.getModule##S##Request();                                                        \
                req.setIndex(index);                                                                         \
                return req;                                                                                  \
            },                                                                                               \
            [&](auto& r) { module = Wrap<ITarvoModulePtr>(*m_ref, r.hasModule(), r.getModule()); });         \
    }                                                                                                        \
    HRESULT Class::FindModule(const std::string& moduleId, ITarvoModulePtr& module) {                        \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref,                                                                                          \
            [&](auto& c) {                                                                                   \
                auto req = c.findModule##S##Request();                                                       \
                req.setModuleID(moduleId);                                                                   \
                return req;                                                                                  \
            },                                                                                               \
            [&](auto& r) { module = Wrap<ITarvoModulePtr>(*m_ref, r.hasModule(), r.getModule()); });         \
    }                                                                                                        \
    HRESULT Class::get_TraceFile(std::string& value) {                                                       \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.getTraceFile##S##Request(); },                                    \
            [&](auto& r) { value = ToStd(r.getValue()); });                                                  \
    }                                                                                                        \
    HRESULT Class::set_TraceFile(const std::string& value) {                                                 \
        return InvokeVoid<rpc::Iface>(*m_ref, [&](auto& c) {                                                 \
            auto req = c.setTraceFile##S##Request();                                                         \
            req.setValue(value);                                                                             \
            return req;                                                                                      \
        });                                                                                                  \
    }                                                                                                        \
    HRESULT Class::get_TraceLevel(std::int32_t& value) {                                                     \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.getTraceLevel##S##Request(); },                                   \
            [&](auto& r) { value = r.getValue(); });                                                         \
    }                                                                                                        \
    HRESULT Class::set_TraceLevel(std::int32_t value) {                                                      \
        return InvokeVoid<rpc::Iface>(*m_ref, [&](auto& c) {                                                 \
            auto req = c.setTraceLevel##S##Request();                                                        \
            req.setValue(value);                                                                             \
            return req;                                                                                      \
        });                                                                                                  \
    }                                                                                                        \
    HRESULT Class::get_Timeout(std::int32_t& value) {                                                        \
        return Invoke<rpc::Iface>(                                                                           \
            *m_ref, [](auto& c) { return c.getTimeout##S##Request(); },                                      \
            [&](auto& r) { value = r.getValue(); });                                                         \
    }                                                                                                        \
    HRESULT Class::set_Timeout(std::int32_t value) {                                                         \
        return InvokeVoid<rpc::Iface>(*m_ref, [&](auto& c) {                                                 \
            auto req = c.setTimeout##S##Request();                                                           \
            req.setValue(value);                                                                             \
            return req;                                                                                      \
        });                                                                                                  \
    }

// One macro body serves both interfaces. S is pasted into the request names: left empty,
// get_Timeout calls getTimeoutRequest, and with 2 it calls getTimeout2Request, so the schema has
// to use these names. A member added to the macro appears in both classes and needs a method in
// both schema interfaces. Connect stays outside because its results differ between the two.
TARVO_INSTRUMENT_MEMBERS(ITarvoInstrument, ITarvoInstrument, )
TARVO_INSTRUMENT_MEMBERS(ITarvoInstrument2, ITarvoInstrument2, 2)
#undef TARVO_INSTRUMENT_MEMBERS

HRESULT ITarvoInstrument::Connect(const std::string& address, VARIANT_BOOL& success) {
    // There are two separate results: the HRESULT comes from the call itself, while success is the
    // server's answer. The take lambda runs only when a response arrives, so after a failed call
    // success still holds what the caller put there. Look at the HRESULT first.
    return Invoke<rpc::ITarvoInstrument>(
        *m_ref,
        [&](auto& c) {
            auto req = c.connectRequest();
            req.setAddress(address);
            return req;
        },
        [&](auto& r) { success = ToVariantBool(r.getSuccess()); });
}

HRESULT ITarvoInstrument2::Connect(const std::string& address, std::int32_t& errorCode, std::string& info,
                                   VARIANT_BOOL& success) {
    // Beside the flag, the second interface also returns an error code and a text, all taken from
    // the one response.
    return Invoke<rpc::ITarvoInstrument2>(
        *m_ref,
        [&](auto& c) {
            auto req = c.connect2Request();
            req.setAddress(address);
            return req;
        },
        [&](auto& r) {
            // Tested before the first assignment, so a code that ToConnectError does not know
            // fails the call and leaves errorCode, info and success untouched. If the check came
            // later, the caller could be left with a mix of old and new values.
            KJ_REQUIRE(ToConnectError(r.getErrorCode()).has_value(), "server sent an invalid connect result",
                       r.getErrorCode());
            // ToConnectError serves as a check here; the caller gets the plain number, which is
            // known to convert by this point.
            errorCode = r.getErrorCode();
            info = ToStd(r.getInfo());
            success = ToVariantBool(r.getSuccess());
        });
}

ITarvoInstrument2Ptr ITarvoInstrument::QueryInstrument2() {
    // Nothing is sent to the server. The new object shares this reference, and the cast to the
    // second interface takes place in each later call. A non-null result therefore does not prove
    // that the server implements that interface; this shows up when a member is called.
    return std::make_shared<ITarvoInstrument2>(m_ref);
}

// ---- ITarvoModule ----------------------------------------------------------------------------

HRESULT ITarvoModule::get_Name(std::string& value) {
    return Invoke<rpc::ITarvoModule>(
        *m_ref, [](auto& c) { return c.getNameRequest(); }, [&](auto& r) { value = ToStd(r.getValue()); });
}

HRESULT ITarvoModule::get_Serial(std::string& value) {
    return Invoke<rpc::ITarvoModule>(
        *m_ref, [](auto& c) { return c.getSerialRequest(); }, [&](auto& r) { value = ToStd(r.getValue()); });
}

HRESULT ITarvoModule::get_NumChannels(std::int32_t& value) {
    // The count is passed on as it comes. The members that take an index do not compare it with
    // this number.
    return Invoke<rpc::ITarvoModule>(
        *m_ref, [](auto& c) { return c.getNumChannelsRequest(); }, [&](auto& r) { value = r.getValue(); });
}

HRESULT ITarvoModule::GetChannelName(std::int32_t index, std::string& name) {
    return Invoke<rpc::ITarvoModule>(
        *m_ref,
        [&](auto& c) {
            auto req = c.getChannelNameRequest();
            // The index is sent without a range test on this side, negative values included, so
            // the response to a bad one is up to the server.
            req.setIndex(index);
            return req;
        },
        [&](auto& r) { name = ToStd(r.getName()); });
}

HRESULT ITarvoModule::GetChannel(std::int32_t index, ITarvoChannelPtr& channel) {
    // The channel is null when the response holds none, although the call itself worked. Callers
    // have to test the pointer as well as the HRESULT.
    return Invoke<rpc::ITarvoModule>(
        *m_ref,
        [&](auto& c) {
            auto req = c.getChannelRequest();
            req.setIndex(index);
            return req;
        },
        [&](auto& r) { channel = Wrap<ITarvoChannelPtr>(*m_ref, r.hasChannel(), r.getChannel()); });
}

HRESULT ITarvoModule::FindChannel(const std::string& name, ITarvoChannelPtr& channel) {
    // Looks up by name instead of position but ends in the same Wrap step, so here too a response
    // without a channel gives a null pointer. The pointer is left as it was if the call fails.
    return Invoke<rpc::ITarvoModule>(
        *m_ref,
        [&](auto& c) {
            auto req = c.findChannelRequest();
            req.setName(name);
            return req;
        },
        [&](auto& r) { channel = Wrap<ITarvoChannelPtr>(*m_ref, r.hasChannel(), r.getChannel()); });
}

HRESULT ITarvoModule::get_ID(std::string& value) {
    return Invoke<rpc::ITarvoModule>(
        *m_ref, [](auto& c) { return c.getIDRequest(); }, [&](auto& r) { value = ToStd(r.getValue()); });
}

HRESULT ITarvoModule::get_Slave(VARIANT_BOOL& value) {
    // Automation's true is -1 and not 1, so the flag goes through ToVariantBool instead of being
    // assigned directly.
    return Invoke<rpc::ITarvoModule>(
        *m_ref, [](auto& c) { return c.getSlaveRequest(); },
        [&](auto& r) { value = ToVariantBool(r.getValue()); });
}

// ---- ITarvoChannel ---------------------------------------------------------------------------

#define TARVO_CHANNEL_GET(Name, Req, Type, Conv)                                                             \
    HRESULT ITarvoChannel::Name(Type& value) {                                                               \
        return Invoke<rpc::ITarvoChannel>(                                                                   \
            *m_ref, [](auto& c) { return c.Req##Request(); }, [&](auto& r) { value = Conv(r.getValue()); }); \
    }
// Name is the C++ member, Req the schema method to which Request is appended, Type the parameter
// type and Conv the conversion to the wire type. For set_UseOnData this gives
// c.setUseOnDataRequest() and req.setValue(FromVariantBool(value)).
#define TARVO_CHANNEL_SET(Name, Req, Type, Conv)                                                             \
    HRESULT ITarvoChannel::Name(Type value) {                                                                \
        return InvokeVoid<rpc::ITarvoChannel>(*m_ref, [&](auto& c) {                                         \
            auto req = c.Req##Request();                                                                     \
            req.setValue(Conv(value));                                                                       \
            return req;                                                                                      \
        });                                                                                                  \
    }

namespace {
// Fills the Conv place for numbers, so the same macros serve values that need no conversion.
std::int32_t Same(std::int32_t v) {
    return v;
}
// Compares with zero and not with -1, so a caller who passes 1 for true is understood as well: -1
// and 1 both send true, and 0 sends false.
bool FromVariantBool(VARIANT_BOOL v) {
    return v != 0;
}
} // namespace

// A property that can be written has a GET and a SET line whose converters run in opposite
// directions; a read-only one has just the GET line. The converter must fit the type: ToStd for
// text, ToVariantBool and FromVariantBool for flags, Same for numbers.
TARVO_CHANNEL_GET(get_Name, getName, std::string, ToStd)
TARVO_CHANNEL_GET(get_ModuleID, getModuleID, std::string, ToStd)
TARVO_CHANNEL_GET(get_ExternalBuffering, getExternalBuffering, VARIANT_BOOL, ToVariantBool)
TARVO_CHANNEL_SET(set_ExternalBuffering, setExternalBuffering, VARIANT_BOOL, FromVariantBool)
TARVO_CHANNEL_GET(get_Opened, getOpened, VARIANT_BOOL, ToVariantBool)
TARVO_CHANNEL_GET(get_Readable, getReadable, VARIANT_BOOL, ToVariantBool)
TARVO_CHANNEL_GET(get_Writable, getWritable, VARIANT_BOOL, ToVariantBool)
TARVO_CHANNEL_GET(get_InBufferSize, getInBufferSize, std::int32_t, Same)
TARVO_CHANNEL_GET(get_OutBufferSize, getOutBufferSize, std::int32_t, Same)
TARVO_CHANNEL_GET(get_InternalBuffering, getInternalBuffering, VARIANT_BOOL, ToVariantBool)
TARVO_CHANNEL_SET(set_InternalBuffering, setInternalBuffering, VARIANT_BOOL, FromVariantBool)
TARVO_CHANNEL_GET(get_UseOnData, getUseOnData, VARIANT_BOOL, ToVariantBool)
TARVO_CHANNEL_SET(set_UseOnData, setUseOnData, VARIANT_BOOL, FromVariantBool)
TARVO_CHANNEL_GET(get_ExternalBufferSize, getExternalBufferSize, std::int32_t, Same)
TARVO_CHANNEL_SET(set_ExternalBufferSize, setExternalBufferSize, std::int32_t, Same)
#undef TARVO_CHANNEL_GET
#undef TARVO_CHANNEL_SET

HRESULT ITarvoChannel::Open(VARIANT_BOOL& success) {
    // A channel that did not open is reported through success, apart from the HRESULT, so both
    // need a look before the channel is used.
    return Invoke<rpc::ITarvoChannel>(
        *m_ref, [](auto& c) { return c.openRequest(); },
        [&](auto& r) { success = ToVariantBool(r.getSuccess()); });
}

HRESULT ITarvoChannel::Close(VARIANT_BOOL& success) {
    // Sends the request and nothing more: m_ref is not released, so this object can still make
    // calls afterwards.
    return Invoke<rpc::ITarvoChannel>(
        *m_ref, [](auto& c) { return c.closeRequest(); },
        [&](auto& r) { success = ToVariantBool(r.getSuccess()); });
}

HRESULT ITarvoChannel::Write(const std::string& data, VARIANT_BOOL& success) {
    return Invoke<rpc::ITarvoChannel>(
        *m_ref,
        [&](auto& c) {
            auto req = c.writeRequest();
            // The explicit length sends zero bytes inside the string too: a, zero, b goes out as 3
            // bytes. Text::Reader also expects a zero just past the end, which std::string::data()
            // provides. setData copies the bytes into the message.
            req.setData(capnp::Text::Reader(data.data(), data.size()));
            return req;
        },
        [&](auto& r) { success = ToVariantBool(r.getSuccess()); });
}

HRESULT ITarvoChannel::WriteBinary(const Variant& data, VARIANT_BOOL& success) {
    return Invoke<rpc::ITarvoChannel>(
        *m_ref,
        [&](auto& c) {
            auto req = c.writeBinaryRequest();
            // initData allocates the variant inside the request, and EncodeVariant fills it in
            // place. This happens before send(), so if encoding throws, no request goes out.
            EncodeVariant(data, req.initData());
            return req;
        },
        [&](auto& r) { success = ToVariantBool(r.getSuccess()); });
}

HRESULT ITarvoChannel::Read(Variant& reply, std::int32_t timeout, VARIANT_BOOL& success) {
    return Invoke<rpc::ITarvoChannel>(
        *m_ref,
        [&](auto& c) {
            auto req = c.readRequest();
            // The timeout travels as an argument for the server; this member starts no timer of
            // its own.
            req.setTimeout(timeout);
            return req;
        },
        [&](auto& r) {
            // Decoded before success is written. If the variant is malformed, the exception leaves
            // both out-parameters as they were, so success is never set beside a stale reply.
            reply = CheckedVariant(r.getReply());
            success = ToVariantBool(r.getSuccess());
        });
}

HRESULT ITarvoChannel::ReadBinary(Variant& reply, std::int32_t timeout, VARIANT_BOOL& success) {
    return Invoke<rpc::ITarvoChannel>(
        *m_ref,
        [&](auto& c) {
            // Differs from Read in the request alone; the reply is again a variant, and its type
            // is not checked here.
            auto req = c.readBinaryRequest();
            req.setTimeout(timeout);
            return req;
        },
        [&](auto& r) {
            // Keep this ahead of the flag, as in Read, so that a reply that fails to decode
            // changes neither out-parameter.
            reply = CheckedVariant(r.getReply());
            success = ToVariantBool(r.getSuccess());
        });
}

} // namespace tarvo
