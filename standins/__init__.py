"""The sandbox, and stand-ins for the programs that the agent talks to. See README.md."""
