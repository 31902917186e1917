#pragma once
// The camera's node map: a fixed list of named, described features. Only the float nodes
// can be read through the public interface; the others are there to be listed.

#include <sarn/sarn.h>

#include <memory>
#include <string>
#include <vector>

namespace Sarn::detail {

struct NodeMapValues {
    double frameRate;
    bool withExposure; // false: the map has no "ExposureTime"
};

class NodeMap : public GenApi::INodeMap {
public:
    explicit NodeMap(const NodeMapValues& values);
    ~NodeMap() override;

    void listNodes(GenApi::node_vector& nodes) const override;
    GenApi::INode* findNode(const GenApi::gcstring& name) const override;

private:
    struct Entry {
        std::string name;
        std::unique_ptr<GenApi::INode> node;
    };
    std::vector<Entry> nodes_; // in listing order
};

} // namespace Sarn::detail
