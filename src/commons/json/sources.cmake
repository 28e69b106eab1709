# Sources of commons/json
