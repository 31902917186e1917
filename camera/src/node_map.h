#pragma once
// The camera's node map: a list of named, described features fixed when the camera opens.
// Only the float nodes can be read through the public interface; the others are there to be
// listed, with any value they have in their description.

#include <sarn/sarn.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Sarn::detail {

struct NodeMapValues {
    double frameRate;
    bool withExposure;  // false: the map has no "ExposureTime"
};

struct NodeSpec {
    std::string name;
    std::string description;
    std::function<double()> read;  // set: a float node, read through this each time
};

class NodeMap : public GenApi::INodeMap {
public:
    // The emulated camera's map.
    explicit NodeMap(const NodeMapValues& values);
    // A map of these nodes, in this order.
    explicit NodeMap(std::vector<NodeSpec> specs);
    ~NodeMap() override;

    void listNodes(GenApi::node_vector& nodes) const override;
    GenApi::INode* findNode(const GenApi::gcstring& name) const override;

private:
    struct Entry {
        std::string name;
        std::unique_ptr<GenApi::INode> node;
    };
    std::vector<Entry> nodes_;  // in listing order
};

}  // namespace Sarn::detail
