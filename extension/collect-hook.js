// Storefront collection hook, in the page's own world; built in a later step.
