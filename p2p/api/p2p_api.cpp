// Exports arrive with the traversal engine.
