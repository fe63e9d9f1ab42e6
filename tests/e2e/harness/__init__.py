"""End-to-end harness: a private desktop (Xvfb + openbox + session bus), a private user,
loopback HTTPS servers behind a proxy with a per-run CA, and the real korvaset binary."""
