# Sources of commons/onetimetoken
