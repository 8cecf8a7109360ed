// Storefront and Pinduoduo collection script; built in a later step.
