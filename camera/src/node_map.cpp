/*
 * Builds a fixed list of named nodes and hands out plain pointers to them. Each spec becomes a
 * FloatNode if it has a read function and a Node otherwise; a map made from NodeMapValues first
 * turns those into specs and then takes the same path. The map owns the nodes, so a pointer from
 * listNodes or findNode must not outlive it or be deleted by the caller.
 */
#include "node_map.h"

#include "emulator_state.h"

#include <sarn/credentials.h>

#include <cstring>
#include <string>

namespace Sarn::detail {
namespace {

// Added by Node::name for the qualified form and removed by findNode, so a name obtained either
// way can be looked up again.
const char* const kNamespacePrefix = "Device::";

// The virtual base lets FloatNode combine this class with another interface that shares INode
// virtually and still have a single INode.
class Node : public virtual GenApi::INode {
public:
    // A live source's nodes name it, URI and all: the user information is hidden.
    Node(const char* name, const char* description)
        : name_(name), description_(Sarn::hideCredentials(description))
    {}

    GenApi::gcstring name(bool fullyQualified) const override
    {
        logCall("INode::name");
        return fullyQualified ? GenApi::gcstring(kNamespacePrefix + name_)
                              : GenApi::gcstring(name_);
    }

    GenApi::gcstring description() const override
    {
        logCall("INode::description");
        return GenApi::gcstring(description_);
    }

private:
    std::string name_;
    // Holds the text after hideCredentials; the original is not kept.
    std::string description_;
};

class FloatNode : public Node, public GenApi::IFloat {
public:
    FloatNode(const char* name, const char* description, std::function<double()> read)
        : Node(name, description), read_(std::move(read))
    {}

    // Both flags are ignored. The function runs on every call, so the value is as current as the
    // function makes it. It must not be empty, which the NodeMap constructor ensures by testing it
    // first.
    double readValue(bool, bool) override
    {
        logCall("IFloat::readValue");
        return read_();
    }

private:
    std::function<double()> read_;
};

}  // namespace

namespace {

std::vector<NodeSpec> emulatedNodes(const NodeMapValues& values)
{
    std::vector<NodeSpec> specs;
    auto plain = [&](const char* name, const char* description) {
        specs.push_back({name, description, nullptr});
    };
    auto real = [&](const char* name, const char* description, double value) {
        // The value is captured by copy because the parameter is gone by the time the node is
        // read.
        specs.push_back({name, description, [value] { return value; }});
    };
    plain("DeviceModelName", "Model of the device: TavrinZeda emulated camera.");
    plain("DeviceSerialNumber", "Serial number of the device.");
    plain("Width", "Width of the image delivered by the device, in pixels.");
    plain("Height", "Height of the image delivered by the device, in pixels.");
    plain("PixelFormat", "Format of the pixels delivered by the device (BGR8).");
    // Without exposure the node does not exist at all, so findNode("ExposureTime") returns null.
    if (values.withExposure)
        real("ExposureTime", "Exposure time of the sensor, in microseconds.", 10000.0);
    real("Gain", "Amplification of the sensor signal, in dB.", 0.0);
    // The rate is fixed when the map is built; a later change to the values passed in does not
    // reach this node.
    real("AcquisitionFrameRate", "Rate at which frames are acquired, in Hz.", values.frameRate);
    plain("AcquisitionMode", "Acquisition mode of the device (Continuous).");
    plain("TriggerMode", "Whether frames wait for a trigger (Off).");
    return specs;
}

}  // namespace

NodeMap::NodeMap(const NodeMapValues& values) : NodeMap(emulatedNodes(values)) {}

NodeMap::NodeMap(std::vector<NodeSpec> specs)
{
    for (NodeSpec& spec : specs) {
        std::unique_ptr<GenApi::INode> node;
        // Only the read function is moved out of the spec; its name is still needed for the entry
        // below.
        if (spec.read)
            node = std::make_unique<FloatNode>(spec.name.c_str(), spec.description.c_str(),
                                               std::move(spec.read));
        else
            node = std::make_unique<Node>(spec.name.c_str(), spec.description.c_str());
        nodes_.push_back({spec.name, std::move(node)});
    }
}

NodeMap::~NodeMap() = default;

// Appends to the caller's vector without clearing it, in the order of the specs.
void NodeMap::listNodes(GenApi::node_vector& nodes) const
{
    logCall("INodeMap::listNodes");
    for (const Entry& entry : nodes_)
        nodes.push_back(entry.node.get());
}

GenApi::INode* NodeMap::findNode(const GenApi::gcstring& name) const
{
    logCall("INodeMap::findNode");
    std::string wanted = name.c_str();
    // "Device::Gain" and "Gain" find the same node. Only one leading prefix is removed, and the
    // rest must match exactly.
    if (wanted.rfind(kNamespacePrefix, 0) == 0)
        wanted.erase(0, std::strlen(kNamespacePrefix));
    // Compares the entry's own copy of the name, since asking the node would go through
    // INode::name and its logCall. If two specs share a name, the first one is found.
    for (const Entry& entry : nodes_)
        if (entry.name == wanted)
            return entry.node.get();
    return nullptr;
}

}  // namespace Sarn::detail
