// Anchors the test support library, which is otherwise made only of the files in support/.
