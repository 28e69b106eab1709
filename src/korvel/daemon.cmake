# Sources of the event loop, device session and main()
