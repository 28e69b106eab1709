# Sources of commons/config
