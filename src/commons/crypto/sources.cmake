# Sources of commons/crypto
