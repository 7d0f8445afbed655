// Replaced by the processors.
