// Seller-centre listing script, injected by the bridge; built in a later step.
